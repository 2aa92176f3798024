#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "surface.h"

namespace tqcv_emu {

// One plane to paint on: its pixels, its subsampling against the image grid and the value of the
// colour in it (YUV: limited-range Y, U, V; gray: the colour's luma; RGB: its components).
struct PaintPlane {
    cv::Mat mat;
    int sx = 1;
    int sy = 1;
    cv::Scalar colour;

    // A rectangle of the image grid on this plane (grown to whole samples).
    cv::Rect on_plane(const cv::Rect& r) const {
        const int x0 = r.x / sx, y0 = r.y / sy;
        return {x0, y0, (r.x + r.width + sx - 1) / sx - x0, (r.y + r.height + sy - 1) / sy - y0};
    }
    cv::Point on_plane(const cv::Point& p) const { return {p.x / sx, p.y / sy}; }
    int scaled(int length) const { return std::max(1, length / std::max(sx, sy)); }
};

// The planes of an 8-bit surface with the colour's values; empty for formats that cannot be painted.
std::vector<PaintPlane> paint_planes(const Surface& s, uchar r, uchar g, uchar b);

}  // namespace tqcv_emu
