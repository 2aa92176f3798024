/*
 * Applies one matched detection to a SORT track: a Kalman correction, then a counted hit.
 */
#include "sort/sort_track.h"

void SortTrack::update(KalmanFilter* kf, const DETECTION_ROW& detection) {
    correct(kf, detection);
    count_hit();
}
