#pragma once

#include <cstdint>

namespace kova::scale_kernels {

// dst[i] = src[i] * scale rounded half to even, clamped to the type's range; NaN gives 0.
void fp32_to_int8(const float* src, int8_t* dst, float scale, int64_t count);
void fp32_to_uint8(const float* src, uint8_t* dst, float scale, int64_t count);
// dst[i] = src[i] * scale rounded half away from zero, saturated; NaN gives INT32_MIN.
void fp32_to_int32(const float* src, int32_t* dst, float scale, int64_t count);
// dst[i] = float(src[i]) * scale.
void int8_to_fp32(const int8_t* src, float* dst, float scale, int64_t count);
void uint8_to_fp32(const uint8_t* src, float* dst, float scale, int64_t count);
void int32_to_fp32(const int32_t* src, float* dst, float scale, int64_t count);

}  // namespace kova::scale_kernels
