/*
 * Converts device tensor elements to and from float. Float types are copied, or narrowed and
 * widened through OpenCV's float16 type or through bit operations for bfloat16. Integers are
 * divided by the scale on the way in, and divided, rounded and saturated on the way out. Float
 * types ignore the scale, and both functions return false for a type without a case.
 */
#include "element_convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

namespace tqrt {

namespace {

template <typename T>
void integers_to_float(const T* src, float scale, size_t count, float* dst) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) / scale;
}

template <typename T>
void float_to_integers(const float* src, size_t count, float scale, T* dst) {
    // The limits as floats: the lower one is exact, the upper one may round up to the next power of two,
    // so a rounded value >= hi no longer fits and saturates.
    constexpr float lo = static_cast<float>(std::numeric_limits<T>::min());
    constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
    for (size_t i = 0; i < count; ++i) {
        // nearbyint rounds in the current floating-point mode, which by default sends halves to
        // even: 2.5 becomes 2 and 3.5 becomes 4.
        const float r = std::nearbyint(src[i] / scale);
        T q;
        // NaN fails every comparison, so it is caught first. For uint8, -0.4 rounds to -0, meets r
        // <= lo and stores 0.
        if (std::isnan(r)) q = 0;
        else if (r <= lo) q = std::numeric_limits<T>::min();
        else if (r >= hi) q = std::numeric_limits<T>::max();
        else q = static_cast<T>(r);
        dst[i] = q;
    }
}

float bfloat16_to_float(uint16_t bits) {
    // bfloat16 is the upper half of a float32, so shifting it back with a zero lower half is
    // exact.
    const uint32_t wide = static_cast<uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

uint16_t float_to_bfloat16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Plain truncation could drop every set mantissa bit and turn a NaN into infinity. Setting the
    // top mantissa bit keeps the value a NaN and keeps its sign.
    if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x0040);  // stays a quiet NaN
    // Adding 0x7FFF plus the kept half's lowest bit carries into the upper half only above the
    // halfway point, or at it when that bit is 1. So 0x3F808000 stays 0x3F80 and 0x3F818000
    // becomes 0x3F82.
    bits += 0x7FFF + ((bits >> 16) & 1);  // round to nearest, halves to even
    return static_cast<uint16_t>(bits >> 16);
}

}  // namespace

bool dequantize(const void* src, tq_data_type_e dtype, float scale, size_t count, float* dst) {
    switch (dtype) {
        case TQ_FLOAT32: std::memcpy(dst, src, count * sizeof(float)); return true;
        case TQ_FLOAT16: {
            const auto* h = static_cast<const cv::float16_t*>(src);
            for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(h[i]);
            return true;
        }
        case TQ_BFLOAT16: {
            const auto* b = static_cast<const uint16_t*>(src);
            for (size_t i = 0; i < count; ++i) dst[i] = bfloat16_to_float(b[i]);
            return true;
        }
        case TQ_INT8: integers_to_float(static_cast<const int8_t*>(src), scale, count, dst); return true;
        case TQ_UINT8: integers_to_float(static_cast<const uint8_t*>(src), scale, count, dst); return true;
        case TQ_INT16: integers_to_float(static_cast<const int16_t*>(src), scale, count, dst); return true;
        case TQ_UINT16: integers_to_float(static_cast<const uint16_t*>(src), scale, count, dst); return true;
        case TQ_INT32: integers_to_float(static_cast<const int32_t*>(src), scale, count, dst); return true;
        case TQ_UINT32: integers_to_float(static_cast<const uint32_t*>(src), scale, count, dst); return true;
    }
    // Reached for any enumerator without a case.
    return false;
}

bool quantize(const float* src, size_t count, tq_data_type_e dtype, float scale, void* dst) {
    switch (dtype) {
        case TQ_FLOAT32: std::memcpy(dst, src, count * sizeof(float)); return true;
        case TQ_FLOAT16: {
            auto* h = static_cast<cv::float16_t*>(dst);
            for (size_t i = 0; i < count; ++i) h[i] = cv::float16_t(src[i]);
            return true;
        }
        case TQ_BFLOAT16: {
            auto* b = static_cast<uint16_t*>(dst);
            for (size_t i = 0; i < count; ++i) b[i] = float_to_bfloat16(src[i]);
            return true;
        }
        case TQ_INT8: float_to_integers(src, count, scale, static_cast<int8_t*>(dst)); return true;
        case TQ_UINT8: float_to_integers(src, count, scale, static_cast<uint8_t*>(dst)); return true;
        case TQ_INT16: float_to_integers(src, count, scale, static_cast<int16_t*>(dst)); return true;
        case TQ_UINT16: float_to_integers(src, count, scale, static_cast<uint16_t*>(dst)); return true;
        case TQ_INT32: float_to_integers(src, count, scale, static_cast<int32_t*>(dst)); return true;
        case TQ_UINT32: float_to_integers(src, count, scale, static_cast<uint32_t*>(dst)); return true;
    }
    return false;
}

}  // namespace tqrt
