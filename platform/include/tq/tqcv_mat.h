#ifndef TQ_TQCV_MAT_H
#define TQ_TQCV_MAT_H

// Matrix interop of the vision library (C++ only, built into libtqcv).

#include <opencv2/core.hpp>

#include "tq/tqcv.h"

namespace cv {
namespace tqcv {

// Colour-space code asking for an 8-bit host picture: BGR with 3 channels, or 1 channel for gray.
constexpr int kTqcvCscToBgr = 1001;

// Fills `mat` with a host copy of the image as an 8-bit picture (CV_8UC3 BGR, CV_8UC1 for gray);
// `copy` must be true (host matrices never alias device memory). Returns 0, or non-zero for a null
// or uncreated image, an image without memory, a data type other than 1N_BYTE, an unknown format
// or csc_type. `mat` is left unchanged on failure.
TQ_API int toMAT(tq_image* image, cv::Mat& mat, bool copy, int csc_type);

}  // namespace tqcv
}  // namespace cv

#endif
