#pragma once

#include <cstdint>

namespace kova::fill {

// Half-precision bit pattern of `value`: rounds by the first dropped bit (half away
// from zero on the magnitude), overflows to infinity, keeps NaN as a quiet NaN.
uint16_t float_to_half_bits(float value);

// bfloat16 bit pattern of `value`, rounded the same way; NaN stays NaN.
uint16_t float_to_bfloat16_bits(float value);

// Truncation toward zero, saturating at the 32-bit limits (NaN gives 0).
int32_t truncate_to_int32(float value);
uint32_t truncate_to_uint32(float value);

}  // namespace kova::fill
