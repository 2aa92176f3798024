#pragma once

#include <opencv2/core.hpp>

#include "deepsort/model.h"

// A detection row for the SORT and DeepSORT trackers.
inline DETECTION_ROW det_row(float x, float y, float w, float h, int cls = 0, cv::Mat feature = cv::Mat()) {
    cv::Mat tlwh = (cv::Mat_<float>(1, 4) << x, y, w, h);
    return DETECTION_ROW{tlwh, 0.9f, cls, feature};
}

inline cv::Mat feature2(float a, float b) { return (cv::Mat_<float>(1, 2) << a, b); }
