#include "sort/sort_track.h"

void SortTrack::predit(KalmanFilter* kf) {
    kf->predict(kalman);
    count_prediction();
}

void SortTrack::update(KalmanFilter* kf, const DETECTION_ROW& detection) {
    const auto xyah = tlwh_to_xyah(detection.tlwh.ptr<float>(0));
    kf->update(kalman, xyah.data());
    count_hit();
}
