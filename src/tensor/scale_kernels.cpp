#include "tensor/scale_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// Float compares may not raise traps here, so the saturating selects become vector blends;
// results are unchanged (no reassociation, no contraction, default rounding mode).
#pragma GCC optimize("no-trapping-math")

namespace kova::scale {

namespace {

enum class Rounding { HalfEven, HalfAway };

// Element i of a run at any byte address: numpy views need not be aligned to their element
// size. Fixed-size copies compile to plain unaligned loads and stores and vectorise as usual.
template <typename T>
inline T load(const unsigned char* run, int64_t i) {
    T v;
    std::memcpy(&v, run + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
}

template <typename T>
inline void store(unsigned char* run, int64_t i, T v) {
    std::memcpy(run + i * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
}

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

enum class Direction { FromFloat, FromInt32, ToFloat };

// One call's arguments: `n` elements from `src` into `dst`, times `scale`; `dtype` is the
// tensor's element type (the destination of a scale in, the source of a scale out).
struct Job {
    Direction direction;
    const unsigned char* src;
    unsigned char* dst;
    int64_t n;
    float scale;
    tq_data_type_e dtype;
};

template <typename S, typename T, Rounding R>
inline void scale_run(const Job& job, float lo, float hi) {
    // Locals, since byte stores through dst could otherwise alias the job itself.
    const unsigned char* __restrict src = job.src;
    unsigned char* __restrict dst = job.dst;
    const int64_t n = job.n;
    const float scale = job.scale;
    for (int64_t i = 0; i < n; ++i) store<T>(dst, i, quantise<T, R>(static_cast<float>(load<S>(src, i)) * scale, lo, hi));
}

template <typename T>
inline void unscale_run(const Job& job) {
    const unsigned char* __restrict src = job.src;
    unsigned char* __restrict dst = job.dst;
    const int64_t n = job.n;
    const float scale = job.scale;
    for (int64_t i = 0; i < n; ++i) store<float>(dst, i, static_cast<float>(load<T>(src, i)) * scale);
}

// `r8` and `int8_lo` are the 8-bit rules of the source type.
template <typename S, Rounding r8>
inline bool from_any(const Job& job, float int8_lo) {
    switch (job.dtype) {
        case TQ_FLOAT32: scale_run<S, float, Rounding::HalfAway>(job, 0, 0); return true;
        case TQ_INT8: scale_run<S, int8_t, r8>(job, int8_lo, 127.0f); return true;
        case TQ_UINT8: scale_run<S, uint8_t, r8>(job, 0.0f, 255.0f); return true;
        case TQ_INT16: scale_run<S, int16_t, Rounding::HalfAway>(job, -32768.0f, 32767.0f); return true;
        case TQ_UINT16: scale_run<S, uint16_t, Rounding::HalfAway>(job, 0.0f, 65535.0f); return true;
        case TQ_INT32: scale_run<S, int32_t, Rounding::HalfAway>(job, 0, 0); return true;
        case TQ_UINT32: scale_run<S, uint32_t, Rounding::HalfAway>(job, 0, 0); return true;
        default: return false;
    }
}

inline bool to_float_any(const Job& job) {
    switch (job.dtype) {
        case TQ_FLOAT32: unscale_run<float>(job); return true;
        case TQ_INT8: unscale_run<int8_t>(job); return true;
        case TQ_UINT8: unscale_run<uint8_t>(job); return true;
        case TQ_INT16: unscale_run<int16_t>(job); return true;
        case TQ_UINT16: unscale_run<uint16_t>(job); return true;
        case TQ_INT32: unscale_run<int32_t>(job); return true;
        case TQ_UINT32: unscale_run<uint32_t>(job); return true;
        default: return false;
    }
}

inline bool convert(const Job& job) {
    switch (job.direction) {
        case Direction::FromFloat: return from_any<float, Rounding::HalfEven>(job, -128.0f);
        case Direction::FromInt32: return from_any<int32_t, Rounding::HalfAway>(job, -127.0f);
        case Direction::ToFloat: return to_float_any(job);
    }
    return false;
}

// Flattening inlines the whole conversion into each entry, so its loops are compiled for
// that entry's instruction set.
__attribute__((flatten, target("avx2"))) bool convert_avx2(const Job& job) { return convert(job); }
__attribute__((flatten)) bool convert_baseline(const Job& job) { return convert(job); }

// Picked at the first call rather than by load-time resolvers, which run before a sanitizer's
// runtime is ready and crash under it.
bool run(Direction direction, const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    static const auto entry = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? convert_avx2 : convert_baseline;
    }();
    return entry({direction, static_cast<const unsigned char*>(src), static_cast<unsigned char*>(dst), n, scale, dtype});
}

}  // namespace

bool from_float(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    return run(Direction::FromFloat, src, dst, n, scale, dtype);
}

bool from_int32(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    return run(Direction::FromInt32, src, dst, n, scale, dtype);
}

bool to_float(const void* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    return run(Direction::ToFloat, src, dst, n, scale, dtype);
}

}  // namespace kova::scale
