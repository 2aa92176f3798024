/*
 * Copies OpenCV matrices into a tensor's host memory as planes. All matrices must share rows and
 * columns and have at most three channels, and the tensor must own both host and device memory.
 * The tensor is then reshaped to {count, 3, rows, cols}, and each matrix is converted to the
 * tensor's depth and split into consecutive planes of that memory. Device memory is not written
 * here.
 */
#include "cvwrapper/mat_to_tensor.h"

#include <spdlog/spdlog.h>

#include "cvwrapper/image_types.h"
#include "kova/status.h"

namespace kova {

void mat_to_tensor(std::vector<cv::Mat>& mats, Tensor& tensor) {
    // An empty list returns without checking or reshaping the tensor.
    if (mats.empty()) return;
    const int rows = mats[0].rows;
    const int cols = mats[0].cols;
    for (const cv::Mat& mat : mats) {
        if (mat.rows != rows || mat.cols != cols) {
            SPDLOG_ERROR("mat_to_tensor(): check mat shape failed.");
            throw KovaTQImageError("invalid argument");
        }
        // The tensor holds three planes per matrix; more channels would not fit.
        if (mat.channels() > 3) {
            SPDLOG_ERROR("mat_to_tensor(): mat has {} channels, at most 3 fit.", mat.channels());
            throw KovaTQImageError("invalid argument");
        }
    }
    if (!tensor.own_sys_data() || !tensor.own_dev_data()) {
        SPDLOG_ERROR("mat_to_tensor(): tensor should own sys & dev memory.");
        throw KovaTQImageError("invalid argument");
    }
    // get_cv_depth throws for tensor types without an OpenCV depth.
    const int depth = get_cv_depth(tensor.dtype());
    tensor.reshape({static_cast<int>(mats.size()), 3, rows, cols});

    auto* position = static_cast<unsigned char*>(tensor.sys_data());
    const size_t plane_bytes = static_cast<size_t>(rows) * cols * tensor.element_size();
    for (const cv::Mat& source : mats) {
        // The copy shares the source's pixels; convertTo gives `mat` new data only when the depth
        // differs.
        cv::Mat mat = source;
        if (mat.depth() != depth) source.convertTo(mat, depth, 1, 0);
        std::vector<cv::Mat> planes;
        planes.reserve(mat.channels());
        for (int c = 0; c < mat.channels(); ++c) {
            // Each plane header wraps tensor memory, so cv::split writes straight into the tensor.
            planes.emplace_back(rows, cols, CV_MAKETYPE(depth, 1), position);
            position += plane_bytes;
        }
        cv::split(mat, planes.data());
    }
}

void mat_to_tensor(cv::Mat& mat, Tensor& tensor) {
    // Wraps the one matrix as a list of one.
    std::vector<cv::Mat> mats{mat};
    mat_to_tensor(mats, tensor);
}

}  // namespace kova
