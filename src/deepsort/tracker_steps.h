#pragma once

#include <algorithm>
#include <vector>

#include "deepsort/kalmanfilter.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"

// Frame steps the motion-only and the appearance tracker share; TrackT is their track type.

// Predicts every track one frame ahead.
template <typename TrackT>
void predict_tracks(std::vector<TrackT>& tracks, KalmanFilter* kf) {
    for (TrackT& track : tracks) track.predit(kf);
}

// Applies one matching: corrects matched tracks, counts misses, starts a track for each
// unmatched detection through initiate(detection), then drops the deleted tracks.
template <typename TrackT, typename Initiate>
void apply_matching(std::vector<TrackT>& tracks, KalmanFilter* kf, const t& result,
                    const std::vector<DETECTION_ROW>& detections, Initiate&& initiate) {
    for (const auto& [track_idx, detection_idx] : result.matches) tracks[track_idx].update(kf, detections[detection_idx]);
    for (int track_idx : result.unmatched_tracks) tracks[track_idx].mark_missed();
    for (int detection_idx : result.unmatched_detections) initiate(detections[detection_idx]);
    tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [](const TrackT& tr) { return tr.is_deleted(); }),
                 tracks.end());
}

// The tlwh boxes of detections[indices[j]], 4 floats a row, for the overlap cost.
inline std::vector<float> tlwh_rows(const std::vector<DETECTION_ROW>& detections, const std::vector<int>& indices) {
    std::vector<float> rows(4 * indices.size());
    for (size_t j = 0; j < indices.size(); ++j)
        std::copy_n(detections[indices[j]].tlwh.ptr<float>(0), 4, rows.begin() + 4 * j);
    return rows;
}

// The Kalman state of a new track started from the detection's box.
inline KalmanState initial_state(const KalmanFilter& kf, const DETECTION_ROW& detection) {
    KalmanState state;
    const auto xyah = tlwh_to_xyah(detection.tlwh.ptr<float>(0));
    kf.initiate(xyah.data(), state);
    return state;
}
