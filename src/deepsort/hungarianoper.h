#pragma once

#include <opencv2/core.hpp>

class HungarianOper {
public:
    // Minimum-cost assignment of a non-empty CV_32F cost matrix (rows tracks, columns
    // detections): a Kx2 CV_32F matrix of (row, column) pairs in ascending row order,
    // K = min(rows, columns). Throws std::invalid_argument for an empty matrix, another
    // element type, or NaN / -infinity entries, which the method cannot solve.
    static cv::Mat Solve(const cv::Mat& cost);
};
