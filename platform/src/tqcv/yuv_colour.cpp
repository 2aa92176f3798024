// The library's own YUV code, for the layouts OpenCV's colour conversions lack (4:2:2, 4:4:4,
// interleaved 4:2:2 and 4:4:4, odd sizes) and for other matrices. Same constants as OpenCV.

#include "yuv_colour.h"

#include <algorithm>

#include "parallel_loop.h"

namespace tqcv_emu {

namespace {

// Values are fixed point with 20 fractional bits, so kOne stands for 1.0 and adding kHalf before a
// right shift by kShift rounds to nearest instead of truncating.
constexpr int kShift = 20;
constexpr long long kHalf = 1LL << (kShift - 1);
constexpr long long kOne = 1LL << kShift;

// RGB to YUV (OpenCV's BT.601 limited-range encoder constants).
constexpr long long kRY = 269484, kGY = 528482, kBY = 102760;
constexpr long long kRU = -155188, kGU = -305135, kBU = 460324;
constexpr long long kRV = 460324, kGV = -385875, kBV = -74448;

// Clamps to the 8-bit range, so an intermediate below 0 or above 255 saturates rather than
// wrapping when cast.
uchar sat(long long v) { return static_cast<uchar>(std::clamp<long long>(v, 0, 255)); }

uchar luma(long long r, long long g, long long b) {
    // The 16 << kShift term adds the limited-range luma offset before the shift, so black input
    // lands on 16.
    return sat((kRY * r + kGY * g + kBY * b + kHalf + (16LL << kShift)) >> kShift);
}

// Both chroma outputs are centred on 128, added in fixed point like the luma offset, so neutral
// grey gives U = V = 128.
void chroma(long long r, long long g, long long b, uchar* u, uchar* v) {
    *u = sat((kRU * r + kGU * g + kBU * b + kHalf + (128LL << kShift)) >> kShift);
    *v = sat((kRV * r + kGV * g + kBV * b + kHalf + (128LL << kShift)) >> kShift);
}

// Rounds half away from zero, so a negative coefficient rounds by the same rule as a positive one;
// for example fixed(0.5) is exactly kHalf and fixed(-0.25) is -262144.
long long fixed(float f) { return static_cast<long long>(f * static_cast<float>(kOne) + (f < 0 ? -0.5f : 0.5f)); }

}  // namespace

// The function-local static is built once on first call, and every caller gets a reference to that
// same object; y_bias 16 strips the limited-range black level before scaling, and k holds only the
// rounding term.
const Csc& bt601_limited() {
    static const Csc csc{16, {{1220542, 0, 1673527}, {1220542, -409993, -852492}, {1220542, 2116026, 0}},
                         {kHalf, kHalf, kHalf}};
    return csc;
}

// Full range takes Y as it is (y_bias 0) with unit luma gain, so only the chroma coefficients
// differ from the identity.
const Csc& bt601_full() {
    static const Csc csc{0, {{kOne, 0, fixed(1.402f)}, {kOne, fixed(-0.344136f), fixed(-0.714136f)},
                             {kOne, fixed(1.772f), 0}},
                         {kHalf, kHalf, kHalf}};
    return csc;
}

Csc user_csc(const tqcv_csc_matrix& matrix) {
    // y_bias stays 0, so Y enters the user matrix raw, with no black-level subtraction.
    Csc csc{0, {}, {}};
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < 3; ++j) csc.m[c][j] = fixed(matrix.m[c][j]);
        // The matrix applies to raw U and V; the fixed form subtracts 128 from them.
        csc.k[c] = kHalf + fixed(matrix.offset[c]) + 128 * (csc.m[c][1] + csc.m[c][2]);
    }
    return csc;
}

// Each parallel slice handles whole output rows and writes only those rows of bgr, so the slices
// never share an output byte.
void yuv_to_bgr(const cv::Mat& y, const Chroma& chroma, int sx, int sy, const Csc& csc, cv::Mat& bgr) {
    // Some 3 ns a pixel on one core: plain per-pixel arithmetic.
    parallel_for(cv::Range(0, y.rows), 3.0 * y.rows * y.cols, [&](const cv::Range& rows) {
        const int cstep = chroma.interleaved ? 2 : 1;
        for (int row = rows.start; row < rows.end; ++row) {
            const uchar* ys = y.ptr<uchar>(row);
            // In an interleaved plane each chroma pair takes two bytes, and the `vu` flag swaps
            // which byte is U; starting the pointer one byte in makes every later index land on
            // the right half of each pair.
            const uchar* us = chroma.interleaved ? chroma.uv.ptr<uchar>(row / sy) + (chroma.vu ? 1 : 0)
                                                 : chroma.u.ptr<uchar>(row / sy);
            const uchar* vs = chroma.interleaved ? chroma.uv.ptr<uchar>(row / sy) + (chroma.vu ? 0 : 1)
                                                 : chroma.v.ptr<uchar>(row / sy);
            uchar* out = bgr.ptr<uchar>(row);
            for (int x = 0; x < y.cols; ++x) {
                // The chroma index for pixel x: with sx = 2 and interleaved chroma, x = 5 gives (5
                // / 2) * 2 = 4, so U and V are read from the pair at bytes 4 and 5 of the row.
                const int ci = (x / sx) * cstep;
                // Luma below y_bias clamps to 0 rather than going negative, so limited-range
                // footroom maps to black.
                const long long yy = std::max(0, ys[x] - csc.y_bias);
                const long long u = us[ci] - 128;
                const long long v = vs[ci] - 128;
                // Matrix row 0 is R, but the output is BGR, so R goes to byte 2 and B (row 2) to
                // byte 0.
                out[3 * x + 2] = sat((csc.m[0][0] * yy + csc.m[0][1] * u + csc.m[0][2] * v + csc.k[0]) >> kShift);
                out[3 * x + 1] = sat((csc.m[1][0] * yy + csc.m[1][1] * u + csc.m[1][2] * v + csc.k[1]) >> kShift);
                out[3 * x + 0] = sat((csc.m[2][0] * yy + csc.m[2][1] * u + csc.m[2][2] * v + csc.k[2]) >> kShift);
            }
        }
    });
}

void rgb_to_yuv(int r, int g, int b, uchar* y, uchar* u, uchar* v) {
    *y = luma(r, g, b);
    chroma(r, g, b, u, v);
}

void bgr_to_yuv(const cv::Mat& bgr, const Surface& out) {
    // The target's subsampling and chroma arrangement come from its format; only the surface's
    // planes and steps are written.
    YuvLayout l;
    yuv_layout(out.format, &l);
    // Rows in parallel: each chroma row is written by the one luma row that samples it.
    // Some 3 ns a pixel on one core: plain per-pixel arithmetic.
    parallel_for(cv::Range(0, bgr.rows), 3.0 * bgr.rows * bgr.cols, [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row) {
            const uchar* in = bgr.ptr<uchar>(row);
            uchar* ys = out.plane[0] + row * out.step[0];
            for (int x = 0; x < bgr.cols; ++x) ys[x] = luma(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
            // Only rows that are multiples of sy produce chroma, taking each block's top-left
            // pixel; the other rows of the block write luma alone.
            if (row % l.sy != 0) continue;
            uchar* us = out.plane[1] + (row / l.sy) * out.step[1];
            // An interleaved layout keeps U and V together in plane 1, so both pointers address
            // that plane and the pair order decides the bytes.
            uchar* vs = l.interleaved ? us : out.plane[2] + (row / l.sy) * out.step[2];
            // Steps by sx so each chroma sample comes from the first column of its block; with sx
            // = 2, columns 0, 2 and 4 fill samples 0, 1 and 2.
            for (int x = 0; x < bgr.cols; x += l.sx) {
                const int ci = x / l.sx;
                uchar u, v;
                chroma(in[3 * x + 2], in[3 * x + 1], in[3 * x], &u, &v);
                if (l.interleaved) {
                    us[2 * ci + (l.vu ? 1 : 0)] = u;
                    us[2 * ci + (l.vu ? 0 : 1)] = v;
                } else {
                    us[ci] = u;
                    vs[ci] = v;
                }
            }
        }
    });
}

}  // namespace tqcv_emu
