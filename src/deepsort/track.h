#pragma once

#include <array>

#include "deepsort/kalmanfilter.h"
#include "deepsort/model.h"
#include "deepsort/track_lifecycle.h"

// One DeepSORT track: Kalman state, bookkeeping and the feature rows gathered since
// the tracker last fitted them into its metric.
class Track : public TrackLifecycle {
public:
    Track(const KalmanState& state, int track_id, int class_id, int n_init, int max_age, const cv::Mat& feature,
          int feature_dim);

    // One frame ahead; age and time_since_update grow by one.
    void predit(KalmanFilter* kf);
    // Corrected by the detection's box, its feature appended; counts a hit.
    void update(KalmanFilter* kf, const DETECTION_ROW& detection);
    // The current box: left, top, width, height.
    std::array<float, 4> to_tlwh() const { return state_tlwh(kalman); }
    // Appends one feature row.
    void featuresAppendOne(const cv::Mat& feature) { features.push_back(feature); }

    int feature_dim;
    cv::Mat features;
    KalmanState kalman;
};
