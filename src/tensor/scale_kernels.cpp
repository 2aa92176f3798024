#include "tensor/scale_kernels.h"

#include <cmath>
#include <limits>
#include <type_traits>

// Float compares may not raise traps here, so the saturating selects become vector blends;
// results are unchanged (no reassociation, no contraction, default rounding mode).
#pragma GCC optimize("no-trapping-math")

// Each entry point is built for AVX2 and for the baseline, picked once at load time.
#define KOVA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

namespace kova::scale {

namespace {

enum class Rounding { HalfEven, HalfAway };

// Rounds v, already clamped within +-2^22, half to even: adding and removing 1.5 * 2^23 keeps
// the integer that round-to-nearest-even picks; unlike rint() this vectorises everywhere.
inline float round_half_even_small(float v) {
    constexpr float kMagic = 12582912.0f;
    return (v + kMagic) - kMagic;
}

// Rounds v, already clamped within +-2^23, half away from zero.
inline float round_half_away_small(float v) {
    const float t = static_cast<float>(static_cast<int32_t>(v));
    const float d = v - t;
    return t + (d >= 0.5f ? 1.0f : 0.0f) - (d <= -0.5f ? 1.0f : 0.0f);
}

// One scaled value into T: saturate to [lo, hi] (T's range for 32-bit T), then round by R.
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
        // Clamp and round in double, which holds every float and both limits exactly.
        constexpr double kLo = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double kHi = static_cast<double>(std::numeric_limits<T>::max());
        double v = static_cast<double>(y);
        if (std::isnan(v)) return 0;
        v = v < kLo ? kLo : (v > kHi ? kHi : v);
        return static_cast<T>(static_cast<int64_t>(std::round(v)));
    }
}

template <typename S, typename T, Rounding R>
inline void scale_run(const S* __restrict src, void* out, int64_t n, float scale, float lo, float hi) {
    T* __restrict dst = static_cast<T*>(out);
    for (int64_t i = 0; i < n; ++i) dst[i] = quantise<T, R>(static_cast<float>(src[i]) * scale, lo, hi);
}

template <typename T>
inline void unscale_run(const void* in, float* __restrict dst, int64_t n, float scale) {
    const T* __restrict src = static_cast<const T*>(in);
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}

// `r8` and `int8_lo` are the 8-bit rules of the source type.
template <typename S, Rounding r8>
inline bool from_any(const S* src, void* dst, int64_t n, float scale, tq_data_type_e dtype, float int8_lo) {
    switch (dtype) {
        case TQ_FLOAT32: scale_run<S, float, Rounding::HalfAway>(src, dst, n, scale, 0, 0); return true;
        case TQ_INT8: scale_run<S, int8_t, r8>(src, dst, n, scale, int8_lo, 127.0f); return true;
        case TQ_UINT8: scale_run<S, uint8_t, r8>(src, dst, n, scale, 0.0f, 255.0f); return true;
        case TQ_INT16: scale_run<S, int16_t, Rounding::HalfAway>(src, dst, n, scale, -32768.0f, 32767.0f); return true;
        case TQ_UINT16: scale_run<S, uint16_t, Rounding::HalfAway>(src, dst, n, scale, 0.0f, 65535.0f); return true;
        case TQ_INT32: scale_run<S, int32_t, Rounding::HalfAway>(src, dst, n, scale, 0, 0); return true;
        case TQ_UINT32: scale_run<S, uint32_t, Rounding::HalfAway>(src, dst, n, scale, 0, 0); return true;
        default: return false;
    }
}

}  // namespace

KOVA_VECTOR_CLONES bool from_float(const float* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    return from_any<float, Rounding::HalfEven>(src, dst, n, scale, dtype, -128.0f);
}

KOVA_VECTOR_CLONES bool from_int32(const int32_t* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    return from_any<int32_t, Rounding::HalfAway>(src, dst, n, scale, dtype, -127.0f);
}

KOVA_VECTOR_CLONES bool to_float(const void* src, float* dst, int64_t n, float scale, tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: unscale_run<float>(src, dst, n, scale); return true;
        case TQ_INT8: unscale_run<int8_t>(src, dst, n, scale); return true;
        case TQ_UINT8: unscale_run<uint8_t>(src, dst, n, scale); return true;
        case TQ_INT16: unscale_run<int16_t>(src, dst, n, scale); return true;
        case TQ_UINT16: unscale_run<uint16_t>(src, dst, n, scale); return true;
        case TQ_INT32: unscale_run<int32_t>(src, dst, n, scale); return true;
        case TQ_UINT32: unscale_run<uint32_t>(src, dst, n, scale); return true;
        default: return false;
    }
}

}  // namespace kova::scale
