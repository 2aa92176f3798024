#pragma once

#include <opencv2/core.hpp>

// One detection as the SORT and DeepSORT trackers take it.
struct DETECTION_ROW {
    cv::Mat tlwh;        // 1x4 CV_32F: left, top, width, height
    float confidence;
    int class_id;
    cv::Mat feature;     // 1xD CV_32F appearance feature; empty for SORT

    // New 1x4 matrix: centre x, centre y, width / height, height.
    cv::Mat to_xyah() const;
    // New 1x4 matrix: left, top, right, bottom.
    cv::Mat to_tlbr() const;
};
