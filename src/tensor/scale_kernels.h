#pragma once

#include <cstdint>

#include "tq/tq_types.h"

namespace kova::scale {

// Runs may start at any byte address (views into numpy buffers need not be aligned).

// dst (of `dtype`) [i] = src (float) [i] * scale for i < n: 8-bit types round half to even over their
// full range, wider integer types round half away from zero and saturate. False when `dtype`
// has no conversion.
bool from_float(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype);

// The same from int32 data (src); every integer type rounds half away from zero, int8 saturates to [-127, 127].
bool from_int32(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype);

// dst (float) [i] = float(src (of `dtype`) [i]) * scale for i < n. False when `dtype` has no conversion.
bool to_float(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype);

}  // namespace kova::scale
