#pragma once
// Conversion between device tensor elements and the float values programs compute on.

#include <cstddef>

#include "tq/tq_types.h"

namespace tqrt {

// dst[i] = value of src element i: integers stand for q / scale (they hold round(v * scale)),
// float16 and bfloat16 widen exactly. False for a type without conversion.
bool dequantize(const void* src, tq_data_type_e dtype, float scale, size_t count, float* dst);

// Element i of dst = src[i] for float types (narrowed, NaN kept); for integer types round(src[i] / scale),
// halves to even, saturated to the type's range, NaN as 0. False for a type without conversion.
bool quantize(const float* src, size_t count, tq_data_type_e dtype, float scale, void* dst);

}  // namespace tqrt
