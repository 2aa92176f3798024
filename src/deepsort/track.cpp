/*
 * A track keeps its own copy of the first feature; each matched detection corrects the state,
 * appends that feature and counts a hit.
 */
#include "deepsort/track.h"

Track::Track(const KalmanState& state, int track_id, int class_id, int n_init, int max_age, const cv::Mat& feature,
             int feature_dim)
    : KalmanTrack(state, track_id, class_id, n_init, max_age), feature_dim(feature_dim), features(feature.clone()) {}

void Track::update(KalmanFilter* kf, const DETECTION_ROW& detection) {
    correct(kf, detection);
    featuresAppendOne(detection.feature);
    count_hit();
}
