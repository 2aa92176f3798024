/*
 * Implements the element-wise float32 conversions declared in scale_kernels.h as plain loops. The
 * 8-bit converters share one template that zeroes NaN, clamps to the type's range and rounds half
 * to even with an add-and-subtract step. The int32 converter rounds with std::round and saturates
 * explicitly. The reverse converters each multiply by the scale.
 */
#include "engine/scale_kernels.h"

#include <cmath>

namespace kova::scale_kernels {

namespace {

// Adding and subtracting 1.5 * 2^23 rounds a float of magnitude below 2^22 to an
// integer, half to even, in the default rounding mode; branch-free, so it vectorises.
constexpr float kRoundMagic = 12582912.0f;

template <typename Int, int Low, int High>
void fp32_to_small_int(const float* src, Int* dst, float scale, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        float v = src[i] * scale;
        v = v == v ? v : 0.0f;
        // Clamping before rounding keeps the magnitude at most 255, well within the rounding
        // step's limit. For example, 0.25 * 10 = 2.5 rounds to 2, 3.5 rounds to 4, and -300 clamps
        // to -128 for int8.
        v = v < static_cast<float>(Low) ? static_cast<float>(Low) : v;
        v = v > static_cast<float>(High) ? static_cast<float>(High) : v;
        v = (v + kRoundMagic) - kRoundMagic;
        dst[i] = static_cast<Int>(static_cast<int>(v));
    }
}

template <typename Int>
void int_to_fp32(const Int* src, float* dst, float scale, int64_t count) {
    // int32 values above 2^24 in magnitude may lose precision when turned into float.
    for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}

}  // namespace

void fp32_to_int8(const float* src, int8_t* dst, float scale, int64_t count) {
    fp32_to_small_int<int8_t, -128, 127>(src, dst, scale, count);
}

void fp32_to_uint8(const float* src, uint8_t* dst, float scale, int64_t count) {
    fp32_to_small_int<uint8_t, 0, 255>(src, dst, scale, count);
}

void fp32_to_int32(const float* src, int32_t* dst, float scale, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const float v = std::round(src[i] * scale);
        // 2147483648.0f is exactly 2^31, and the largest float below it is 2147483520, so the
        // plain cast in the last branch stays in range.
        if (!(v >= -2147483648.0f)) {
            dst[i] = INT32_MIN;  // below the range, and NaN
        } else if (v >= 2147483648.0f) {
            dst[i] = INT32_MAX;
        } else {
            dst[i] = static_cast<int32_t>(v);
        }
    }
}

void int8_to_fp32(const int8_t* src, float* dst, float scale, int64_t count) { int_to_fp32(src, dst, scale, count); }

void uint8_to_fp32(const uint8_t* src, float* dst, float scale, int64_t count) { int_to_fp32(src, dst, scale, count); }

void int32_to_fp32(const int32_t* src, float* dst, float scale, int64_t count) { int_to_fp32(src, dst, scale, count); }

}  // namespace kova::scale_kernels
