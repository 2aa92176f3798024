// 4:2:0 pictures (decoded video) into planar RGB of the same size in one pass: row pairs share
// one chroma row, its colour terms are worked out once per block of four pixels and the three
// planes are written directly, with no packed intermediate. Same fixed-point formula as
// yuv_to_bgr, so the results are equal.

#include "yuv420_planes.h"

#include <algorithm>
#include <vector>

#include <immintrin.h>

#include "parallel_loop.h"

namespace tqcv_emu {

namespace {

constexpr int kShift = 20;

// The matrix as ints: channel = (cy * max(0, Y - bias) + k + mu * (U - 128) + mv * (V - 128)) >> kShift.
struct Coefficients {
    int cy, bias;
    int ru, rv, gu, gv, bu, bv;
    int kr, kg, kb;
};

// Two luma rows sharing one chroma row, and the six output rows they give.
struct RowPair {
    const uchar* y[2];
    const uchar* u;
    const uchar* v;
    int chroma_step;  // 2 when U and V are interleaved
    uchar* b[2];
    uchar* g[2];
    uchar* r[2];
    int width;  // even
};

void chroma_terms(const RowPair& p, int from, const Coefficients& c, Yuv420Terms& t) {
    for (int x = from; x < p.width; x += 2) {
        const int i = x / 2 * p.chroma_step;
        const int uu = p.u[i] - 128, vv = p.v[i] - 128;
        t.r[x] = t.r[x + 1] = c.kr + c.ru * uu + c.rv * vv;
        t.g[x] = t.g[x + 1] = c.kg + c.gu * uu + c.gv * vv;
        t.b[x] = t.b[x + 1] = c.kb + c.bu * uu + c.bv * vv;
    }
}

uchar channel(int yy, int term) { return static_cast<uchar>(std::clamp((yy + term) >> kShift, 0, 255)); }

// Columns [from, width) of a row pair in plain loops.
void convert_pair_from(const RowPair& p, int from, const Coefficients& c, Yuv420Terms& t) {
    chroma_terms(p, from, c, t);
    for (int row = 0; row < 2; ++row) {
        const uchar* y = p.y[row];
        for (int x = from; x < p.width; ++x) {
            const int yy = c.cy * std::max(0, y[x] - c.bias);
            p.b[row][x] = channel(yy, t.b[x]);
            p.g[row][x] = channel(yy, t.g[x]);
            p.r[row][x] = channel(yy, t.r[x]);
        }
    }
}

void convert_pair_baseline(const RowPair& p, const Coefficients& c, Yuv420Terms& t) { convert_pair_from(p, 0, c, t); }

// The AVX2 form works on 32 columns of a row pair. Its 32-bit vectors hold pixels in the order the
// saturating packs put back in a row: A = columns 0-3 and 16-19, B = 4-7 and 20-23, C = 8-11 and
// 24-27, D = 12-15 and 28-31 (each 128-bit lane takes four bytes from its half of the block).
struct Lanes {
    __m256i a, b, c, d;
};

// Zero-extends bytes first .. first + 3 of each 128-bit lane into its four 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i widen(__m256i bytes, int first) {
    const char z = -1;
    const auto i = [first](int k) { return static_cast<char>(first + k); };
    const __m256i mask = _mm256_setr_epi8(i(0), z, z, z, i(1), z, z, z, i(2), z, z, z, i(3), z, z, z,
                                          i(0), z, z, z, i(1), z, z, z, i(2), z, z, z, i(3), z, z, z);
    return _mm256_shuffle_epi8(bytes, mask);
}

// Sixteen chroma samples from `at` as bytes: samples 0-7 in the low half of the first lane, 8-15 in
// the low half of the second.
__attribute__((target("avx2"))) inline void load_chroma(const RowPair& p, int at, __m256i* u, __m256i* v) {
    if (p.chroma_step == 2) {
        // U and V interleaved in either order: 32 bytes from the first, each lane split into even and odd.
        const bool u_first = p.u < p.v;
        const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>((u_first ? p.u : p.v) + 2 * at));
        const __m256i even_odd = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                                  0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
        const __m256i even = _mm256_shuffle_epi8(both, even_odd);
        const __m256i odd = _mm256_srli_si256(even, 8);
        *u = u_first ? even : odd;
        *v = u_first ? odd : even;
    } else {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.u + at));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.v + at));
        *u = _mm256_permute4x64_epi64(_mm256_castsi128_si256(us), 0x50);
        *v = _mm256_permute4x64_epi64(_mm256_castsi128_si256(vs), 0x50);
    }
}

// (Lambdas would not inherit the target attribute, so the steps below are functions.)
__attribute__((target("avx2"))) inline __m256i term(int k, int mu, int mv, __m256i u, __m256i v) {
    return _mm256_add_epi32(_mm256_set1_epi32(k), _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(mu), u),
                                                                     _mm256_mullo_epi32(_mm256_set1_epi32(mv), v)));
}

// One channel's chroma terms k + mu * u + mv * v, each for the two columns it covers.
__attribute__((target("avx2"))) inline Lanes chroma_lanes(int k, int mu, int mv, __m256i u_01, __m256i u_45,
                                                          __m256i v_01, __m256i v_45) {
    const __m256i low = term(k, mu, mv, u_01, v_01), high = term(k, mu, mv, u_45, v_45);
    return {_mm256_unpacklo_epi32(low, low), _mm256_unpackhi_epi32(low, low), _mm256_unpacklo_epi32(high, high),
            _mm256_unpackhi_epi32(high, high)};
}

__attribute__((target("avx2"))) inline __m256i scaled_luma(__m256i bytes, int first, __m256i bias, __m256i cy) {
    const __m256i luma = _mm256_sub_epi32(widen(bytes, first), bias);
    return _mm256_mullo_epi32(_mm256_max_epi32(luma, _mm256_setzero_si256()), cy);
}

// cy * max(0, Y - bias) of 32 luma bytes.
__attribute__((target("avx2"))) inline Lanes luma_lanes(const uchar* y, __m256i bias, __m256i cy) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    return {scaled_luma(bytes, 0, bias, cy), scaled_luma(bytes, 4, bias, cy), scaled_luma(bytes, 8, bias, cy),
            scaled_luma(bytes, 12, bias, cy)};
}

__attribute__((target("avx2"))) inline __m256i shifted_sum(__m256i l, __m256i r) {
    return _mm256_srai_epi32(_mm256_add_epi32(l, r), kShift);
}

// 32 clamped bytes of (yy + term) >> kShift; the two saturating packs clamp to [0, 255] exactly and
// restore the column order.
__attribute__((target("avx2"))) inline void store_channel(const Lanes& yy, const Lanes& t, uchar* out) {
    const __m256i ab = _mm256_packs_epi32(shifted_sum(yy.a, t.a), shifted_sum(yy.b, t.b));
    const __m256i cd = _mm256_packs_epi32(shifted_sum(yy.c, t.c), shifted_sum(yy.d, t.d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(ab, cd));
}

// 32 columns at a time of both rows, the chroma terms of each block worked out once for its four
// pixels; the columns left over go through the plain loops.
__attribute__((target("avx2"))) void convert_pair_avx2(const RowPair& pair, const Coefficients& c, Yuv420Terms& t) {
    const RowPair p = pair;  // a local copy: the byte stores below cannot alias it, so its pointers stay in registers
    const __m256i cy = _mm256_set1_epi32(c.cy), bias = _mm256_set1_epi32(c.bias), half = _mm256_set1_epi32(128);
    const int blocks = p.width / 32 * 32;
    for (int x = 0; x < blocks; x += 32) {
        __m256i u, v;
        load_chroma(p, x / 2, &u, &v);
        const __m256i u_01 = _mm256_sub_epi32(widen(u, 0), half), u_45 = _mm256_sub_epi32(widen(u, 4), half);
        const __m256i v_01 = _mm256_sub_epi32(widen(v, 0), half), v_45 = _mm256_sub_epi32(widen(v, 4), half);
        const Lanes terms[3] = {chroma_lanes(c.kb, c.bu, c.bv, u_01, u_45, v_01, v_45),
                                chroma_lanes(c.kg, c.gu, c.gv, u_01, u_45, v_01, v_45),
                                chroma_lanes(c.kr, c.ru, c.rv, u_01, u_45, v_01, v_45)};
        for (int row = 0; row < 2; ++row) {
            const Lanes yy = luma_lanes(p.y[row] + x, bias, cy);
            uchar* outs[3] = {p.b[row] + x, p.g[row] + x, p.r[row] + x};
            for (int ch = 0; ch < 3; ++ch) store_channel(yy, terms[ch], outs[ch]);
        }
    }
    if (blocks < p.width) convert_pair_from(p, blocks, c, t);
}

using PairKernel = void (*)(const RowPair&, const Coefficients&, Yuv420Terms&);

// Picked at the first call rather than by load-time resolvers, which run before a sanitizer's
// runtime is ready and crash under it.
PairKernel pair_kernel() {
    static const PairKernel kernel = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? convert_pair_avx2 : convert_pair_baseline;
    }();
    return kernel;
}

bool fits_int(const Csc& csc) {
    // |m| * 255 summed over the three terms plus the constant must stay inside int.
    for (int c = 0; c < 3; ++c) {
        long long worst = csc.k[c] < 0 ? -csc.k[c] : csc.k[c];
        for (long long m : csc.m[c]) worst += (m < 0 ? -m : m) * 255;
        if (worst >= (1LL << 31)) return false;
    }
    return true;
}

Coefficients coefficients_of(const Csc& csc) {
    const auto i = [](long long value) { return static_cast<int>(value); };
    return {i(csc.m[0][0]), csc.y_bias,  i(csc.m[0][1]), i(csc.m[0][2]), i(csc.m[1][1]), i(csc.m[1][2]),
            i(csc.m[2][1]),  i(csc.m[2][2]), i(csc.k[0]),    i(csc.k[1]),    i(csc.k[2])};
}

}  // namespace

Yuv420Rows::Yuv420Rows(const Surface& in, const cv::Rect& crop, const Csc& csc) : in_(in), crop_(crop), csc_(csc) {
    ok_ = yuv_layout(in.format, &layout_) && layout_.sx == 2 && layout_.sy == 2 && in.depth() == CV_8U &&
          crop.x % 2 == 0 && crop.y % 2 == 0 && crop.width % 2 == 0 && crop.height % 2 == 0 && fits_int(csc) &&
          csc.m[0][0] == csc.m[1][0] && csc.m[0][0] == csc.m[2][0];
}

void Yuv420Rows::convert(int pair, uchar* const b[2], uchar* const g[2], uchar* const r[2], Yuv420Terms& terms) const {
    const int crow = crop_.y / 2 + pair;
    RowPair p{};
    p.width = crop_.width;
    if (layout_.interleaved) {
        const uchar* uv = in_.plane[1] + crow * in_.step[1] + crop_.x;
        p.u = uv + (layout_.vu ? 1 : 0);
        p.v = uv + (layout_.vu ? 0 : 1);
        p.chroma_step = 2;
    } else {
        p.u = in_.plane[1] + crow * in_.step[1] + crop_.x / 2;
        p.v = in_.plane[2] + crow * in_.step[2] + crop_.x / 2;
        p.chroma_step = 1;
    }
    for (int i = 0; i < 2; ++i) {
        p.y[i] = in_.plane[0] + (crop_.y + 2 * pair + i) * in_.step[0] + crop_.x;
        p.b[i] = b[i];
        p.g[i] = g[i];
        p.r[i] = r[i];
    }
    pair_kernel()(p, coefficients_of(csc_), terms);
}

bool yuv420_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, const Csc& csc) {
    const Yuv420Rows rows(in, crop, csc);
    cv::Mat planes[3];
    if (!rows.ok() || out.depth() != CV_8U || !bgr_planes(out, planes) || crop.width != out.width ||
        crop.height != out.height) {
        return false;
    }
    // Some 0.5 ns a pixel on one core.
    parallel_for(cv::Range(0, crop.height / 2), 0.5 * crop.area(), [&](const cv::Range& pairs) {
        Yuv420Terms terms(crop.width);
        for (int pair = pairs.start; pair < pairs.end; ++pair) {
            uchar* const b[2] = {planes[0].ptr<uchar>(2 * pair), planes[0].ptr<uchar>(2 * pair + 1)};
            uchar* const g[2] = {planes[1].ptr<uchar>(2 * pair), planes[1].ptr<uchar>(2 * pair + 1)};
            uchar* const r[2] = {planes[2].ptr<uchar>(2 * pair), planes[2].ptr<uchar>(2 * pair + 1)};
            rows.convert(pair, b, g, r, terms);
        }
    });
    return true;
}

}  // namespace tqcv_emu
