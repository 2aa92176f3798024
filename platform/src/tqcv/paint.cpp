/*
 * Lists the planes a colour is painted into, each with the colour's value there. YUV layouts get a
 * Y plane plus one interleaved chroma plane or separate U and V at the layout's subsampling. Gray
 * gets the colour's luma, and planar or packed RGB get its components. Non-8-bit and compressed
 * surfaces, and formats matching none of these, give an empty list.
 */
#include "paint.h"

#include <opencv2/imgproc.hpp>

#include "yuv_colour.h"

namespace tqcv_emu {

std::vector<PaintPlane> paint_planes(const Surface& s, uchar r, uchar g, uchar b) {
    std::vector<PaintPlane> planes;
    if (s.depth() != CV_8U || s.format == FORMAT_COMPRESSED) return planes;
    const int w = s.width, h = s.height;
    YuvLayout l;
    if (yuv_layout(s.format, &l)) {
        uchar y, u, v;
        rgb_to_yuv(r, g, b, &y, &u, &v);
        // Chroma sizes round up: width 5 with sx = 2 gives 3 columns.
        const int cw = (w + l.sx - 1) / l.sx, ch = (h + l.sy - 1) / l.sy;
        planes.push_back({s.mat(0, h, w), 1, 1, cv::Scalar(y)});
        if (l.interleaved) {
            // In VU order the V value comes first in each pair.
            planes.push_back({s.mat(1, ch, cw, 2), l.sx, l.sy, l.vu ? cv::Scalar(v, u) : cv::Scalar(u, v)});
        } else {
            planes.push_back({s.mat(1, ch, cw), l.sx, l.sy, cv::Scalar(u)});
            planes.push_back({s.mat(2, ch, cw), l.sx, l.sy, cv::Scalar(v)});
        }
        return planes;
    }
    if (s.kind() == Kind::kGray) {
        cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(b, g, r)), luma;
        // Luma is taken from OpenCV's own conversion of one pixel, so it rounds exactly as
        // cvtColor does.
        cv::cvtColor(pixel, luma, cv::COLOR_BGR2GRAY);
        planes.push_back({s.mat(0, h, w), 1, 1, cv::Scalar(luma.at<uchar>(0))});
        return planes;
    }
    const double bgr[3] = {static_cast<double>(b), static_cast<double>(g), static_cast<double>(r)};
    cv::Mat colour_planes[3];
    if (bgr_planes(s, colour_planes)) {
        for (int c = 0; c < 3; ++c) planes.push_back({colour_planes[c], 1, 1, cv::Scalar(bgr[c])});
        return planes;
    }
    PackedOrder o;
    if (packed_order(s.format, &o)) {
        // Channels that are not colour, such as alpha, are painted 255.
        cv::Scalar value = cv::Scalar::all(255);  // opaque
        value[o.b] = bgr[0];
        value[o.g] = bgr[1];
        value[o.r] = bgr[2];
        planes.push_back({s.mat(0, h, w, o.channels), 1, 1, value});
    }
    return planes;
}

}  // namespace tqcv_emu
