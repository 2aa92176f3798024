#pragma once

#include <tuple>

#include <tq/tqcv.h>

namespace kova::tqcv_draw {

// The formats lines and text are drawn on: gray and the YUV layouts up to NV61.
inline bool line_format(tq_image_format_ext format) {
    return format == FORMAT_GRAY || (format >= FORMAT_YUV420P && format <= FORMAT_NV61);
}

// The formats mosaic and watermarks work on.
inline bool region_format(tq_image_format_ext format) {
    switch (format) {
        case FORMAT_YUV422P:
        case FORMAT_NV16:
        case FORMAT_NV61:
        case FORMAT_NV24: return false;
        default: return format == FORMAT_GRAY || (format >= FORMAT_YUV420P && format <= FORMAT_BGRP_SEPARATE);
    }
}

inline bool inside(const tq_image& image, tqcv_point p) {
    return p.x >= 0 && p.x < image.width && p.y >= 0 && p.y < image.height;
}

// (c0, c1, c2) handed over as (c2, c1, c0), each reduced to its low 8 bits.
template <typename A, typename B, typename C>
tqcv_color reversed(const std::tuple<A, B, C>& color) {
    return tqcv_color{static_cast<unsigned char>(std::get<2>(color) & 0xFF),
                      static_cast<unsigned char>(std::get<1>(color) & 0xFF),
                      static_cast<unsigned char>(std::get<0>(color) & 0xFF)};
}

}  // namespace kova::tqcv_draw
