#pragma once

#include <array>

#include "deepsort/kalmanfilter.h"
#include "deepsort/model.h"
#include "deepsort/track_lifecycle.h"

// Frame bookkeeping plus the Kalman state of one box; the base of the SORT and DeepSORT tracks.
class KalmanTrack : public TrackLifecycle {
public:
    KalmanTrack(const KalmanState& state, int track_id, int class_id, int n_init, int max_age)
        : TrackLifecycle(track_id, class_id, n_init, max_age), kalman(state) {}

    // One frame ahead; age and time_since_update grow by one.
    void predit(KalmanFilter* kf) {
        kf->predict(kalman);
        count_prediction();
    }
    // The current box: left, top, width, height.
    std::array<float, 4> to_tlwh() const { return state_tlwh(kalman); }

    KalmanState kalman;

protected:
    // Corrects the state by the detection's box.
    void correct(KalmanFilter* kf, const DETECTION_ROW& detection) {
        const auto xyah = tlwh_to_xyah(detection.tlwh.ptr<float>(0));
        kf->update(kalman, xyah.data());
    }
};
