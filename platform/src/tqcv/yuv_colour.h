#pragma once

#include <opencv2/core.hpp>

#include "surface.h"
#include "tq/tqcv.h"

namespace tqcv_emu {

// YUV to RGB in 20-bit fixed point: channel c (0 R, 1 G, 2 B) is
// (m[c][0] * max(0, Y - y_bias) + m[c][1] * (U - 128) + m[c][2] * (V - 128) + k[c]) >> 20, saturated.
struct Csc {
    int y_bias;
    long long m[3][3];
    long long k[3];
};

// BT.601 limited range, the library's one matrix (the constants of OpenCV's 4:2:0 conversions).
const Csc& bt601_limited();
// BT.601 full range.
const Csc& bt601_full();
// RGB = M * (Y, U, V) + offset.
Csc user_csc(const tqcv_csc_matrix& matrix);

// Chroma samples: two planes, or one interleaved plane (V first when `vu`).
struct Chroma {
    cv::Mat u, v;
    cv::Mat uv;
    bool interleaved = false;
    bool vu = false;
};

// Luma `y` (8-bit) and chroma subsampled by sx, sy into the 8-bit BGR matrix `bgr` of y's size.
void yuv_to_bgr(const cv::Mat& y, const Chroma& chroma, int sx, int sy, const Csc& csc, cv::Mat& bgr);

// An 8-bit BGR matrix into the YUV surface of its size (BT.601 limited range; each chroma sample
// from the top-left pixel of its block, as OpenCV's 4:2:0 encoders do).
void bgr_to_yuv(const cv::Mat& bgr, const Surface& out);

// One RGB colour as limited-range Y, U, V.
void rgb_to_yuv(int r, int g, int b, uchar* y, uchar* u, uchar* v);

}  // namespace tqcv_emu
