// 4:2:0 pictures (decoded video) into planar RGB of the same size in one pass: row pairs share
// one chroma row, its colour terms are worked out once and the three planes are written directly,
// with no packed intermediate. Same fixed-point formula as yuv_to_bgr, so the results are equal.

#include "yuv420_planes.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace tqcv_emu {

namespace {

constexpr int kShift = 20;

// The per-pixel terms of one output row: channel = (cy * max(0, Y - bias) + term[x]) >> kShift.
struct RowTerms {
    std::vector<int> r, g, b;
    explicit RowTerms(int width) : r(width), g(width), b(width) {}
};

// Chroma terms of one chroma row, each stored for the two pixels it covers.
void chroma_terms(const uchar* u, const uchar* v, int step, int width, const Csc& csc, RowTerms& t) {
    const int ru = static_cast<int>(csc.m[0][1]), rv = static_cast<int>(csc.m[0][2]);
    const int gu = static_cast<int>(csc.m[1][1]), gv = static_cast<int>(csc.m[1][2]);
    const int bu = static_cast<int>(csc.m[2][1]), bv = static_cast<int>(csc.m[2][2]);
    const int kr = static_cast<int>(csc.k[0]), kg = static_cast<int>(csc.k[1]), kb = static_cast<int>(csc.k[2]);
    for (int i = 0; i < width / 2; ++i) {
        const int uu = u[i * step] - 128, vv = v[i * step] - 128;
        const int r = kr + ru * uu + rv * vv, g = kg + gu * uu + gv * vv, b = kb + bu * uu + bv * vv;
        t.r[2 * i] = t.r[2 * i + 1] = r;
        t.g[2 * i] = t.g[2 * i + 1] = g;
        t.b[2 * i] = t.b[2 * i + 1] = b;
    }
}

// One output row of all three planes from one luma row: a plain loop the compiler vectorises.
inline void pixel_row(const uchar* __restrict y, const int* __restrict tb, const int* __restrict tg,
                      const int* __restrict tr, int width, int cy, int bias, uchar* __restrict b,
                      uchar* __restrict g, uchar* __restrict r) {
    for (int x = 0; x < width; ++x) {
        const int yy = cy * std::max(0, y[x] - bias);
        b[x] = static_cast<uchar>(std::clamp((yy + tb[x]) >> kShift, 0, 255));
        g[x] = static_cast<uchar>(std::clamp((yy + tg[x]) >> kShift, 0, 255));
        r[x] = static_cast<uchar>(std::clamp((yy + tr[x]) >> kShift, 0, 255));
    }
}

using PixelRow = void (*)(const uchar*, const int*, const int*, const int*, int, int, int, uchar*, uchar*, uchar*);

// Flattening compiles the loop for each entry's instruction set.
__attribute__((flatten, target("avx2"))) void pixel_row_avx2(const uchar* y, const int* tb, const int* tg,
                                                               const int* tr, int width, int cy, int bias, uchar* b,
                                                               uchar* g, uchar* r) {
    pixel_row(y, tb, tg, tr, width, cy, bias, b, g, r);
}
__attribute__((flatten)) void pixel_row_baseline(const uchar* y, const int* tb, const int* tg, const int* tr,
                                                 int width, int cy, int bias, uchar* b, uchar* g, uchar* r) {
    pixel_row(y, tb, tg, tr, width, cy, bias, b, g, r);
}

// Picked at the first call rather than by load-time resolvers, which run before a sanitizer's
// runtime is ready and crash under it.
PixelRow pixel_row_entry() {
    static const PixelRow entry = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? pixel_row_avx2 : pixel_row_baseline;
    }();
    return entry;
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
    const int cy = static_cast<int>(csc.m[0][0]);
    const int width = crop.width;
    const int chroma_step = l.interleaved ? 2 : 1;
    cv::parallel_for_(cv::Range(0, crop.height / 2), [&](const cv::Range& pairs) {
        RowTerms terms(width);
        const PixelRow row_of = pixel_row_entry();
        for (int pair = pairs.start; pair < pairs.end; ++pair) {
            const int crow = crop.y / 2 + pair;
            const uchar* u;
            const uchar* v;
            if (l.interleaved) {
                const uchar* uv = in.plane[1] + crow * in.step[1] + crop.x;
                u = uv + (l.vu ? 1 : 0);
                v = uv + (l.vu ? 0 : 1);
            } else {
                u = in.plane[1] + crow * in.step[1] + crop.x / 2;
                v = in.plane[2] + crow * in.step[2] + crop.x / 2;
            }
            chroma_terms(u, v, chroma_step, width, csc, terms);
            for (int row = 2 * pair; row < 2 * pair + 2; ++row) {
                const uchar* y = in.plane[0] + (crop.y + row) * in.step[0] + crop.x;
                row_of(y, terms.b.data(), terms.g.data(), terms.r.data(), width, cy, csc.y_bias,
                          planes[0].ptr<uchar>(row), planes[1].ptr<uchar>(row), planes[2].ptr<uchar>(row));
            }
        }
    });
    return true;
}

}  // namespace tqcv_emu
