/*
 * Maps tensor data types to tq_image data types, back again, and to OpenCV depths. Each function
 * covers a fixed set of types and sends any other to refuse, which logs the type's name and throws
 * KovaTQImageError. Callers therefore get a value or an exception, never a default.
 */
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "cvwrapper/image_types.h"
#include "internal/dtype.h"
#include "kova/status.h"

namespace kova {

namespace {

// Falls back to a fixed text when dtype_name has no name, so the log line always has one.
const char* tensor_type_name(tq_data_type_e dtype) {
    const char* name = detail::dtype_name(dtype);
    return name != nullptr ? name : "unknown tq_data_type";
}

// Being [[noreturn]] lets the switches end in refuse with no return after them.
[[noreturn]] void refuse(const char* what, const char* name) {
    spdlog::error("No matching {} ({}).", what, name);
    throw KovaTQImageError("not supported");
}

}  // namespace

tq_image_data_format_ext get_tq_image_data_format_kova(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return DATA_TYPE_EXT_FLOAT32;
        // Signed and unsigned 8-bit map to the signed and unsigned 1N byte types, so this function
        // and the next are inverses on these three types.
        case TQ_INT8: return DATA_TYPE_EXT_1N_BYTE_SIGNED;
        case TQ_UINT8: return DATA_TYPE_EXT_1N_BYTE;
        default: refuse("tq_image_data_format_ext from tq_data_type_t", tensor_type_name(dtype));
    }
}

tq_data_type_e get_tq_data_type_kova(tq_image_data_format_ext dtype) {
    switch (dtype) {
        case DATA_TYPE_EXT_FLOAT32: return TQ_FLOAT32;
        case DATA_TYPE_EXT_1N_BYTE: return TQ_UINT8;
        case DATA_TYPE_EXT_1N_BYTE_SIGNED: return TQ_INT8;
        default: refuse("tq_data_type_t from tq_image_data_format_ext", tq_image_dtype_desc(dtype));
    }
}

int get_cv_depth(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return CV_32F;
        case TQ_INT8: return CV_8S;
        case TQ_UINT8: return CV_8U;
        case TQ_INT16: return CV_16S;
        case TQ_UINT16: return CV_16U;
        case TQ_INT32: return CV_32S;
        default: refuse("cv dtype from tq_data_type_t", tensor_type_name(dtype));
    }
}

}  // namespace kova
