#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tq/tq_types.h"

namespace kova::scale {

// How a scaled float becomes an integer.
enum class Rounding { HalfEven, HalfAway };

// Rounds v, already clamped to a range within +-2^22, half to even. Adding and
// removing 1.5 * 2^23 leaves exactly the integer part chosen by the FPU's default
// round-to-nearest-even mode; unlike rint() this vectorises on every x86-64 target.
inline float round_half_even_small(float v) {
    constexpr float kMagic = 12582912.0f;
    return (v + kMagic) - kMagic;
}

// Rounds v, already clamped to a range within +-2^23, half away from zero.
inline float round_half_away_small(float v) {
    const float t = static_cast<float>(static_cast<int32_t>(v));
    const float d = v - t;
    return t + (d >= 0.5f ? 1.0f : 0.0f) - (d <= -0.5f ? 1.0f : 0.0f);
}

// One scaled value into T: saturate to T's range (or [lo, hi]), then round by R.
template <typename T, Rounding R>
inline T quantise(float y, float lo, float hi) {
    if constexpr (std::is_same_v<T, float>) {
        return y;
    } else if constexpr (sizeof(T) <= 2) {
        float v = y < lo ? lo : y;
        v = v > hi ? hi : v;
        v = R == Rounding::HalfEven ? round_half_even_small(v) : round_half_away_small(v);
        return static_cast<T>(static_cast<int32_t>(v));
    } else {
        // 32-bit results: clamp and round in double, which holds every float and both limits exactly.
        (void)lo;
        (void)hi;
        constexpr double kLo = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double kHi = static_cast<double>(std::numeric_limits<T>::max());
        double v = static_cast<double>(y);
        if (std::isnan(v)) return 0;
        v = v < kLo ? kLo : (v > kHi ? kHi : v);
        return static_cast<T>(static_cast<int64_t>(std::round(v)));
    }
}

// dst[i] = quantise(src[i] * scale) for i < n; S is float or int32.
template <typename S, typename T, Rounding R>
void scale_from(const S* __restrict src, T* __restrict dst, int64_t n, float scale, float lo, float hi) {
    for (int64_t i = 0; i < n; ++i) dst[i] = quantise<T, R>(static_cast<float>(src[i]) * scale, lo, hi);
}

// dst[i] = float(src[i]) * scale for i < n.
template <typename T>
void scale_to(const T* __restrict src, float* __restrict dst, int64_t n, float scale) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}

}  // namespace kova::scale
