/*
 * Turns image formats and image data types into their enumerator names for logs, with an "unknown"
 * text for values outside the known set.
 */
#include "cvwrapper/image_types.h"

namespace kova {

const char* tq_image_format_desc(tq_image_format_ext format) {
    // Indexed by the format's numeric value, so the order must follow the enum from 0 upward.
    static constexpr const char* kNames[] = {
        "FORMAT_YUV420P",    "FORMAT_YUV422P",      "FORMAT_YUV444P",       "FORMAT_NV12",
        "FORMAT_NV21",       "FORMAT_NV16",         "FORMAT_NV61",          "FORMAT_NV24",
        "FORMAT_RGB_PLANAR", "FORMAT_BGR_PLANAR",   "FORMAT_RGB_PACKED",    "FORMAT_BGR_PACKED",
        "FORMAT_RGBP_SEPARATE", "FORMAT_BGRP_SEPARATE", "FORMAT_GRAY",      "FORMAT_COMPRESSED",
    };
    const int value = static_cast<int>(format);
    // Negative values and values past the 16 names give the unknown text instead of reading
    // outside the table.
    if (value < 0 || value >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown tq_image_format";
    return kNames[value];
}

const char* tq_image_dtype_desc(tq_image_data_format_ext dtype) {
    switch (dtype) {
        case DATA_TYPE_EXT_FLOAT32: return "DATA_TYPE_EXT_FLOAT32";
        case DATA_TYPE_EXT_1N_BYTE: return "DATA_TYPE_EXT_1N_BYTE";
        case DATA_TYPE_EXT_4N_BYTE: return "DATA_TYPE_EXT_4N_BYTE";
        case DATA_TYPE_EXT_1N_BYTE_SIGNED: return "DATA_TYPE_EXT_1N_BYTE_SIGNED";
        case DATA_TYPE_EXT_4N_BYTE_SIGNED: return "DATA_TYPE_EXT_4N_BYTE_SIGNED";
    }
    // Reached for any value no case names.
    return "unknown tq_image dtype";
}

}  // namespace kova
