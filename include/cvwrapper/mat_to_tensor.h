#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "kova/export.h"
#include "kova/tensor.h"

namespace kova {

// Writes the matrices' channels as planes into the tensor's host memory, reshaped to
// [n, 3, rows, cols]; the device memory is not written. Throws KovaTQImageError.
KOVA_API void mat_to_tensor(std::vector<cv::Mat>& mats, Tensor& tensor);
// The same for one matrix.
KOVA_API void mat_to_tensor(cv::Mat& mat, Tensor& tensor);

}  // namespace kova
