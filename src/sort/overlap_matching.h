#pragma once

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "deepsort/assignment_split.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"
#include "deepsort/tracker_steps.h"
#include "sort/sort_track.h"

// Tracks x detections matrix of 1 - IoU, every track taking part.
inline cv::Mat sort_overlap_cost(const std::vector<SortTrack>& tracks, const std::vector<DETECTION_ROW>& detections,
                                 const std::vector<int>& track_indices, const std::vector<int>& detection_indices) {
    return overlap_cost(
        tracks, detections, track_indices, detection_indices, [](const SortTrack&) { return false; }, 0.0f);
}

// SORT's matching stage over all tracks and detections: 1 - IoU costs, where entries above
// max_distance (or not finite) are raised just above it, solved by `solve` (a CV_32F cost matrix to
// its K x 2 pairs). The solver is a parameter so that the tracker can be run on a reference solver.
template <typename Solve>
t overlap_matching(float max_distance, const std::vector<SortTrack>& tracks,
                   const std::vector<DETECTION_ROW>& detections, Solve&& solve) {
    t res;
    const int n_tracks = static_cast<int>(tracks.size());
    const int n_detections = static_cast<int>(detections.size());
    std::vector<int> track_indices(n_tracks);
    std::vector<int> detection_indices(n_detections);
    for (int i = 0; i < n_tracks; ++i) track_indices[i] = i;
    for (int i = 0; i < n_detections; ++i) detection_indices[i] = i;
    if (n_tracks == 0 || n_detections == 0) {
        res.unmatched_tracks = track_indices;
        res.unmatched_detections = detection_indices;
        return res;
    }

    cv::Mat cost = sort_overlap_cost(tracks, detections, track_indices, detection_indices);
    const float rejected = static_cast<float>(static_cast<double>(max_distance) + 1e-5);
    for (int r = 0; r < n_tracks; ++r) {
        float* row = cost.ptr<float>(r);
        for (int c = 0; c < n_detections; ++c)
            if (!std::isfinite(row[c]) || row[c] > max_distance) row[c] = rejected;
    }
    const cv::Mat pairs = solve(cost);
    split_assignment(pairs, cost, max_distance, track_indices, detection_indices, res);
    return res;
}
