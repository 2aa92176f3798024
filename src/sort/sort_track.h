#pragma once

#include <array>

#include "deepsort/kalmanfilter.h"
#include "deepsort/model.h"
#include "deepsort/track_lifecycle.h"

// One SORT track: a Kalman state and its frame bookkeeping.
class SortTrack : public TrackLifecycle {
public:
    SortTrack(const KalmanState& state, int track_id, int class_id, int n_init, int max_age)
        : TrackLifecycle(track_id, class_id, n_init, max_age), kalman(state) {}

    // One frame ahead; age and time_since_update grow by one.
    void predit(KalmanFilter* kf);
    // Corrected by the detection's box; counts a hit (confirming at n_init hits).
    void update(KalmanFilter* kf, const DETECTION_ROW& detection);
    // The current box: left, top, width, height.
    std::array<float, 4> to_tlwh() const { return state_tlwh(kalman); }

    KalmanState kalman;
};
