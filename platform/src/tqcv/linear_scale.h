#pragma once

#include <opencv2/core.hpp>

#include "surface.h"
#include "yuv_colour.h"

namespace tqcv_emu {

// Bilinear scaling of 8-bit single-channel planes, all of one source size into planes of one
// destination size, equal bit for bit to cv::resize with INTER_LINEAR. The rows of all planes are
// shared out across the unit's workers, where cv::resize would split only one plane's rows.
void scale_planes_linear(const cv::Mat* from, cv::Mat* to, int planes);

// The two channels of an interleaved 8-bit matrix (U and V of a 4:2:0 picture) scaled like
// scale_planes_linear into two planes of one size: each equals that channel of cv::resize's result.
void scale_interleaved_linear(const cv::Mat& pairs, cv::Mat to[2]);

// A 4:2:0 crop converted to planar RGB at its own size with `csc` (as yuv420_to_planes converts it)
// and scaled like scale_planes_linear into the 8-bit B, G, R planes `to`, without the full-size
// picture: only the row pairs the scaling reads are converted. False, with nothing written, for a
// crop yuv420_to_planes does not convert.
bool scale_yuv420_linear(const Surface& in, const cv::Rect& crop, cv::Mat to[3], const Csc& csc);

}  // namespace tqcv_emu
