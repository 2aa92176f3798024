#pragma once

#include <opencv2/core.hpp>

#include "yuv420_planes.h"

namespace tqcv_emu {

// Bilinear scaling of 8-bit single-channel planes, all of one source size into planes of one
// destination size, equal bit for bit to cv::resize with INTER_LINEAR. The rows of all planes are
// shared out across the unit's workers, where cv::resize would split only one plane's rows.
void scale_planes_linear(const cv::Mat* from, cv::Mat* to, int planes);

// The two channels of an interleaved 8-bit matrix (U and V of a 4:2:0 picture) scaled like
// scale_planes_linear into two planes of one size: each equals that channel of cv::resize's result.
void scale_interleaved_linear(const cv::Mat& pairs, cv::Mat to[2]);

// The row pairs of a 4:2:0 crop (ok() must hold) converted to planar RGB at the crop's size and
// scaled like scale_planes_linear into the 8-bit B, G, R planes `to`, without the full-size
// picture: only the row pairs the scaling reads are converted.
void scale_yuv420_linear(const Yuv420Rows& yuv, cv::Mat to[3]);

}  // namespace tqcv_emu
