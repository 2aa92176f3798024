#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "deepsort/box_iou.h"
#include "deepsort/kalmanfilter.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"

// Frame steps the motion-only and the appearance tracker share; TrackT is their track type.

// Predicts every track one frame ahead.
template <typename TrackT>
void predict_tracks(std::vector<TrackT>& tracks, KalmanFilter* kf) {
    for (TrackT& track : tracks) track.predit(kf);
}

// One frame's update of a tracker that has _match, _initiate_track, kf and tracks: matches,
// corrects matched tracks, counts misses, starts a track for each unmatched detection, then
// drops the deleted tracks.
template <typename Tracker>
void update_tracks(Tracker& tracker, const std::vector<DETECTION_ROW>& detections) {
    t result;
    tracker._match(detections, result);
    auto& tracks = tracker.tracks;
    for (const auto& [track_idx, detection_idx] : result.matches)
        tracks[track_idx].update(tracker.kf.get(), detections[detection_idx]);
    for (int track_idx : result.unmatched_tracks) tracks[track_idx].mark_missed();
    for (int detection_idx : result.unmatched_detections) tracker._initiate_track(detections[detection_idx]);
    using TrackT = typename std::decay_t<decltype(tracks)>::value_type;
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

// Tracks x detections matrix of 1 - IoU, CV_32F; the row of a track for which skip(track)
// holds is skipped_cost throughout.
template <typename TrackT, typename Skip>
cv::Mat overlap_cost(const std::vector<TrackT>& tracks, const std::vector<DETECTION_ROW>& detections,
                     const std::vector<int>& track_indices, const std::vector<int>& detection_indices, Skip&& skip,
                     float skipped_cost) {
    const int rows = static_cast<int>(track_indices.size());
    const int cols = static_cast<int>(detection_indices.size());
    const std::vector<float> candidates = tlwh_rows(detections, detection_indices);
    cv::Mat cost(rows, cols, CV_32F);
    for (int i = 0; i < rows; ++i) {
        const TrackT& track = tracks[track_indices[i]];
        if (skip(track)) {
            cost.row(i).setTo(skipped_cost);
            continue;
        }
        const auto bbox = track.to_tlwh();
        iou_cost_row(bbox.data(), candidates.data(), cols, cost.ptr<float>(i));
    }
    return cost;
}

// The Kalman state of a new track started from the detection's box.
inline KalmanState initial_state(const KalmanFilter& kf, const DETECTION_ROW& detection) {
    KalmanState state;
    const auto xyah = tlwh_to_xyah(detection.tlwh.ptr<float>(0));
    kf.initiate(xyah.data(), state);
    return state;
}
