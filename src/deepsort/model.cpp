/*
 * Derives new xyah and tlbr matrices from a detection's tlwh row and leaves tlwh unchanged.
 */
#include "deepsort/model.h"

cv::Mat DETECTION_ROW::to_xyah() const {
    cv::Mat ret = tlwh.clone();
    float* v = ret.ptr<float>(0);
    // Width and height are read before the centre shift, so (10, 20, 30, 60) becomes (25, 50, 0.5,
    // 60).
    const float w = v[2];
    const float h = v[3];
    v[0] += w * 0.5f;
    v[1] += h * 0.5f;
    v[2] = w / h;
    return ret;
}

cv::Mat DETECTION_ROW::to_tlbr() const {
    cv::Mat ret = tlwh.clone();
    float* v = ret.ptr<float>(0);
    v[2] += v[0];
    v[3] += v[1];
    return ret;
}
