#pragma once

#include "deepsort/kalman_track.h"

// One SORT track: a Kalman state and its frame bookkeeping.
class SortTrack : public KalmanTrack {
public:
    using KalmanTrack::KalmanTrack;

    // Corrected by the detection's box; counts a hit (confirming at n_init hits).
    void update(KalmanFilter* kf, const DETECTION_ROW& detection);
};
