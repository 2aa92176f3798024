#pragma once

#include "deepsort/kalman_track.h"

// One DeepSORT track: Kalman state, bookkeeping and the feature rows gathered since
// the tracker last fitted them into its metric.
class Track : public KalmanTrack {
public:
    Track(const KalmanState& state, int track_id, int class_id, int n_init, int max_age, const cv::Mat& feature,
          int feature_dim);

    // Corrected by the detection's box, its feature appended; counts a hit.
    void update(KalmanFilter* kf, const DETECTION_ROW& detection);
    // Appends one feature row.
    void featuresAppendOne(const cv::Mat& feature) { features.push_back(feature); }

    int feature_dim;
    cv::Mat features;
};
