#pragma once

#include <opencv2/core.hpp>

#include "surface.h"
#include "yuv_colour.h"

namespace tqcv_emu {

// An unscaled crop of an 8-bit 4:2:0 surface (NV12, NV21, I420, the compressed layout) into an
// 8-bit planar RGB surface of its size with `csc`. False, with nothing written, when the request
// is not of that kind (odd crop, scaling, other layouts) and needs the general path.
bool yuv420_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, const Csc& csc);

}  // namespace tqcv_emu
