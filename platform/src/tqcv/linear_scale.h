#pragma once

#include <opencv2/core.hpp>

namespace tqcv_emu {

// Bilinear scaling of 8-bit single-channel planes, all of one source size into planes of one
// destination size, equal bit for bit to cv::resize with INTER_LINEAR. The rows of all planes are
// shared out across OpenCV's workers, where cv::resize would split only one plane's rows.
void scale_planes_linear(const cv::Mat* from, cv::Mat* to, int planes);

}  // namespace tqcv_emu
