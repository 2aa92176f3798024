/*
 * Keeps a handle for image operations and passes data type and image format conversions on to the
 * kova helpers.
 */
#include "cvwrapper/tqcv.h"

#include "cvwrapper/image_types.h"

namespace kova {

Tqcv::Tqcv(Handle& handle) : handle_(handle) {}

Tqcv::~Tqcv() = default;

Handle Tqcv::get_handle() { return handle_; }

tq_image_data_format_ext Tqcv::get_tq_image_data_format(tq_data_type_e dtype) {
    return get_tq_image_data_format_kova(dtype);
}

tq_data_type_e Tqcv::get_tq_data_type(tq_image_data_format_ext dtype) { return get_tq_data_type_kova(dtype); }

}  // namespace kova
