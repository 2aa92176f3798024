#pragma once

#include <opencv2/core.hpp>

#include "surface.h"
#include "yuv_colour.h"

namespace tqcv_emu {

// The OpenCV interpolation of an algorithm code, -1 for an unknown code.
int cv_interpolation(int algorithm);

// Crops `crop` of `in`, scales it to `out`'s size and converts it to `out`'s format and data type
// (YUV sources are scaled plane by plane and converted at the output size with `csc`).
// TQ_ERR_NOT_SUPPORTED for formats or data types without a conversion.
tq_status_t scale_convert(const Surface& in, const cv::Rect& crop, const Surface& out, int interpolation,
                          const Csc& csc);

// Fills a surface with an RGB colour (YUV: its limited-range values; gray: its luma).
tq_status_t fill_colour(const Surface& s, uchar r, uchar g, uchar b);

}  // namespace tqcv_emu
