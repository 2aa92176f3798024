#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "surface.h"
#include "yuv_colour.h"

namespace tqcv_emu {

// An unscaled crop of an 8-bit 4:2:0 surface (NV12, NV21, I420, the compressed layout) into an
// 8-bit planar RGB surface of its size with `csc`. False, with nothing written, when the request
// is not of that kind (odd crop, scaling, other layouts) and needs the general path.
bool yuv420_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, const Csc& csc);

// Scratch of one thread converting rows: the per-pixel chroma terms of one row pair, each stored for
// the two pixels it covers.
struct Yuv420Terms {
    std::vector<int> r, g, b;
    explicit Yuv420Terms(int width) : r(width), g(width), b(width) {}
};

// The row pairs of a crop as yuv420_to_planes converts them, on request: for callers that need
// only some rows of the picture.
class Yuv420Rows {
public:
    // ok() is false when the crop is not of the kind yuv420_to_planes converts.
    Yuv420Rows(const Surface& in, const cv::Rect& crop, const Csc& csc);
    bool ok() const { return ok_; }
    int width() const { return crop_.width; }
    cv::Size size() const { return crop_.size(); }
    // Crop rows 2 * pair and 2 * pair + 1 into rows b[i], g[i], r[i] of width() bytes.
    void convert(int pair, uchar* const b[2], uchar* const g[2], uchar* const r[2], Yuv420Terms& terms) const;

private:
    Surface in_;
    cv::Rect crop_;
    YuvLayout layout_;
    Csc csc_{};
    bool ok_ = false;
};

}  // namespace tqcv_emu
