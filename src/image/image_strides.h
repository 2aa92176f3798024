#pragma once

#include <array>

#include <tq/tqcv.h>

#include "image/descriptor.h"

namespace kova {

// Row strides in bytes of every plane; unused entries are 0.
using PlaneStrides = std::array<int, kMaxPlanes>;

// Bytes per pixel and channel of an image data type: 4 for the float and 4N types, 1 otherwise.
int image_dtype_size(tq_image_data_format_ext dtype);

// Strides of rows without padding for an image of width `width`.
PlaneStrides compact_strides(tq_image_format_ext format, tq_image_data_format_ext dtype, int width);

// Compact strides rounded up to 64 bytes; false for formats without an alignment rule.
bool aligned_strides(tq_image_format_ext format, tq_image_data_format_ext dtype, int width, PlaneStrides& out);

// True when every stride the format's rule tests is a multiple of 64 (or the format has no rule).
bool strides_are_aligned(tq_image_format_ext format, const int* actual);

// True when the strides the format's rule tests equal the compact ones (or the format has no rule).
bool strides_are_contiguous(tq_image_format_ext format, tq_image_data_format_ext dtype, int width,
                            const int* actual);

}  // namespace kova
