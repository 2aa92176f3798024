#include "sort/sort_tracker.h"

#include <algorithm>
#include <cmath>

#include "deepsort/assignment_split.h"
#include "deepsort/hungarianoper.h"
#include "deepsort/tracker_steps.h"

sort_tracker::sort_tracker(float max_iou_distance, int max_age, int n_init)
    : max_iou_distance(max_iou_distance), max_age(max_age), n_init(n_init), kf(std::make_unique<KalmanFilter>()) {}

void sort_tracker::predict() { predict_tracks(tracks, kf.get()); }

void sort_tracker::update(const std::vector<DETECTION_ROW>& detections) {
    update_tracks(*this, detections);
}

void sort_tracker::_match(const std::vector<DETECTION_ROW>& detections, t& result) {
    result = min_cost_matching(max_iou_distance, tracks, detections);
}

t sort_tracker::min_cost_matching(float max_distance, std::vector<SortTrack>& tracks_,
                                  const std::vector<DETECTION_ROW>& detections) {
    t res;
    const int n_tracks = static_cast<int>(tracks_.size());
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

    cv::Mat cost = iou_cost(tracks_, detections, track_indices, detection_indices);
    const float rejected = static_cast<float>(static_cast<double>(max_distance) + 1e-5);
    for (int r = 0; r < n_tracks; ++r) {
        float* row = cost.ptr<float>(r);
        for (int c = 0; c < n_detections; ++c)
            if (!std::isfinite(row[c]) || row[c] > max_distance) row[c] = rejected;
    }
    const cv::Mat pairs = HungarianOper::Solve(cost);
    split_assignment(pairs, cost, max_distance, track_indices, detection_indices, res);
    return res;
}

cv::Mat sort_tracker::iou_cost(std::vector<SortTrack>& tracks_, const std::vector<DETECTION_ROW>& detections,
                               const std::vector<int>& track_indices, const std::vector<int>& detection_indices) {
    return overlap_cost(
        tracks_, detections, track_indices, detection_indices, [](const SortTrack&) { return false; }, 0.0f);
}

void sort_tracker::_initiate_track(const DETECTION_ROW& detection) {
    tracks.emplace_back(initial_state(*kf, detection), take_track_id(next_track_id), detection.class_id, n_init, max_age);
}
