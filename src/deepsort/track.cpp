#include "deepsort/track.h"

Track::Track(const KalmanState& state, int track_id, int class_id, int n_init, int max_age, const cv::Mat& feature,
             int feature_dim)
    : TrackLifecycle(track_id, class_id, n_init, max_age), feature_dim(feature_dim), features(feature.clone()),
      kalman(state) {}

void Track::predit(KalmanFilter* kf) {
    kf->predict(kalman);
    count_prediction();
}

void Track::update(KalmanFilter* kf, const DETECTION_ROW& detection) {
    const auto xyah = tlwh_to_xyah(detection.tlwh.ptr<float>(0));
    kf->update(kalman, xyah.data());
    featuresAppendOne(detection.feature);
    count_hit();
}
