// 4:2:0 pictures (decoded video) into planar RGB of the same size in one pass: row pairs share
// one chroma row, its colour terms are worked out once per block of four pixels and the three
// planes are written directly, with no packed intermediate. Same fixed-point formula as
// yuv_to_bgr, so the results are equal.

#include "yuv420_planes.h"

#include <algorithm>
#include <vector>

#include <immintrin.h>

#include <opencv2/core/utility.hpp>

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

// The per-pixel chroma terms of one row pair, each stored for the two pixels it covers.
struct RowTerms {
    std::vector<int> r, g, b;
    explicit RowTerms(int width) : r(width), g(width), b(width) {}
};

void chroma_terms(const RowPair& p, int from, const Coefficients& c, RowTerms& t) {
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
void convert_pair_from(const RowPair& p, int from, const Coefficients& c, RowTerms& t) {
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

void convert_pair_baseline(const RowPair& p, const Coefficients& c, RowTerms& t) { convert_pair_from(p, 0, c, t); }

// Eight 32-bit lanes of chroma minus 128 from eight samples at `at` (one or two bytes apart).
__attribute__((target("avx2"))) inline void load_chroma(const RowPair& p, int at, __m256i* u, __m256i* v) {
    __m128i us, vs;
    if (p.chroma_step == 2) {
        // U and V interleaved in either order: sixteen bytes from the first, split into even and odd.
        const bool u_first = p.u < p.v;
        const __m128i both = _mm_loadu_si128(reinterpret_cast<const __m128i*>((u_first ? p.u : p.v) + 2 * at));
        const __m128i even_odd = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
        const __m128i split = _mm_shuffle_epi8(both, even_odd);
        us = u_first ? split : _mm_srli_si128(split, 8);
        vs = u_first ? _mm_srli_si128(split, 8) : split;
    } else {
        us = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p.u + at));
        vs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p.v + at));
    }
    const __m256i half = _mm256_set1_epi32(128);
    *u = _mm256_sub_epi32(_mm256_cvtepu8_epi32(us), half);
    *v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(vs), half);
}

__attribute__((target("avx2"))) inline __m256i term(int k, int mu, int mv, __m256i u, __m256i v) {
    return _mm256_add_epi32(_mm256_set1_epi32(k), _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(mu), u),
                                                                     _mm256_mullo_epi32(_mm256_set1_epi32(mv), v)));
}

// cy * max(0, Y - bias) of the low eight bytes.
__attribute__((target("avx2"))) inline __m256i scaled_luma(__m128i eight, __m256i bias, __m256i cy) {
    const __m256i luma = _mm256_sub_epi32(_mm256_cvtepu8_epi32(eight), bias);
    return _mm256_mullo_epi32(_mm256_max_epi32(luma, _mm256_setzero_si256()), cy);
}

// Sixteen clamped bytes of (yy + term) >> kShift; the two saturating packs clamp to [0, 255] exactly.
__attribute__((target("avx2"))) inline void store_channel(__m256i yy_lo, __m256i yy_hi, __m256i t_lo, __m256i t_hi,
                                                          uchar* out) {
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(yy_lo, t_lo), kShift);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(yy_hi, t_hi), kShift);
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

// Sixteen columns at a time of both rows, the chroma terms of each block worked out once for its
// four pixels; the columns left over go through the plain loops.
__attribute__((target("avx2"))) void convert_pair_avx2(const RowPair& pair, const Coefficients& c, RowTerms& t) {
    const RowPair p = pair;  // a local copy: the byte stores below cannot alias it, so its pointers stay in registers
    const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i cy = _mm256_set1_epi32(c.cy), bias = _mm256_set1_epi32(c.bias);
    const int blocks = p.width / 16 * 16;
    for (int x = 0; x < blocks; x += 16) {
        __m256i u, v;
        load_chroma(p, x / 2, &u, &v);
        const __m256i terms[3] = {term(c.kb, c.bu, c.bv, u, v), term(c.kg, c.gu, c.gv, u, v),
                                  term(c.kr, c.ru, c.rv, u, v)};
        __m256i lo[3], hi[3];
        for (int ch = 0; ch < 3; ++ch) {
            lo[ch] = _mm256_permutevar8x32_epi32(terms[ch], first);
            hi[ch] = _mm256_permutevar8x32_epi32(terms[ch], second);
        }
        for (int row = 0; row < 2; ++row) {
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.y[row] + x));
            const __m256i yy_lo = scaled_luma(y, bias, cy), yy_hi = scaled_luma(_mm_srli_si128(y, 8), bias, cy);
            uchar* outs[3] = {p.b[row] + x, p.g[row] + x, p.r[row] + x};
            for (int ch = 0; ch < 3; ++ch) store_channel(yy_lo, yy_hi, lo[ch], hi[ch], outs[ch]);
        }
    }
    if (blocks < p.width) convert_pair_from(p, blocks, c, t);
}

using PairKernel = void (*)(const RowPair&, const Coefficients&, RowTerms&);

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

bool yuv420_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, const Csc& csc) {
    YuvLayout l;
    cv::Mat planes[3];
    if (!yuv_layout(in.format, &l) || l.sx != 2 || l.sy != 2 || in.depth() != CV_8U || out.depth() != CV_8U ||
        !bgr_planes(out, planes) || crop.width != out.width || crop.height != out.height || crop.x % 2 != 0 ||
        crop.y % 2 != 0 || crop.width % 2 != 0 || crop.height % 2 != 0 || !fits_int(csc) ||
        csc.m[0][0] != csc.m[1][0] || csc.m[0][0] != csc.m[2][0]) {
        return false;
    }
    const Coefficients coefficients = coefficients_of(csc);
    const int width = crop.width;
    cv::parallel_for_(cv::Range(0, crop.height / 2), [&](const cv::Range& pairs) {
        RowTerms terms(width);
        const PairKernel convert = pair_kernel();
        for (int pair = pairs.start; pair < pairs.end; ++pair) {
            const int crow = crop.y / 2 + pair;
            RowPair p{};
            p.width = width;
            if (l.interleaved) {
                const uchar* uv = in.plane[1] + crow * in.step[1] + crop.x;
                p.u = uv + (l.vu ? 1 : 0);
                p.v = uv + (l.vu ? 0 : 1);
                p.chroma_step = 2;
            } else {
                p.u = in.plane[1] + crow * in.step[1] + crop.x / 2;
                p.v = in.plane[2] + crow * in.step[2] + crop.x / 2;
                p.chroma_step = 1;
            }
            for (int i = 0; i < 2; ++i) {
                const int row = 2 * pair + i;
                p.y[i] = in.plane[0] + (crop.y + row) * in.step[0] + crop.x;
                p.b[i] = planes[0].ptr<uchar>(row);
                p.g[i] = planes[1].ptr<uchar>(row);
                p.r[i] = planes[2].ptr<uchar>(row);
            }
            convert(p, coefficients, terms);
        }
    });
    return true;
}

}  // namespace tqcv_emu
