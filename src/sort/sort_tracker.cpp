/*
 * Implements the SORT tracker on top of the shared tracker helpers. predict and update delegate to
 * predict_tracks and update_tracks, which call back into _match and _initiate_track through *this.
 * Matching is one IoU assignment, solved by the Hungarian solver and gated by max_iou_distance.
 */
#include "sort/sort_tracker.h"

#include "deepsort/hungarianoper.h"
#include "deepsort/tracker_steps.h"
#include "sort/overlap_matching.h"

sort_tracker::sort_tracker(float max_iou_distance, int max_age, int n_init)
    : max_iou_distance(max_iou_distance), max_age(max_age), n_init(n_init), kf(std::make_unique<KalmanFilter>()) {}

void sort_tracker::predict() { predict_tracks(tracks, kf.get()); }

void sort_tracker::update(const std::vector<DETECTION_ROW>& detections) {
    update_tracks(*this, detections);
}

void sort_tracker::_match(const std::vector<DETECTION_ROW>& detections, t& result) {
    // A single stage: every track and every detection take part, with max_iou_distance as the
    // limit.
    result = min_cost_matching(max_iou_distance, tracks, detections);
}

t sort_tracker::min_cost_matching(float max_distance, std::vector<SortTrack>& tracks_,
                                  const std::vector<DETECTION_ROW>& detections) {
    // The track list comes in as a parameter rather than the member, so any list can be matched.
    return overlap_matching(max_distance, tracks_, detections, HungarianOper::Solve);
}

cv::Mat sort_tracker::iou_cost(std::vector<SortTrack>& tracks_, const std::vector<DETECTION_ROW>& detections,
                               const std::vector<int>& track_indices, const std::vector<int>& detection_indices) {
    return sort_overlap_cost(tracks_, detections, track_indices, detection_indices);
}

void sort_tracker::_initiate_track(const DETECTION_ROW& detection) {
    // Each new track starts from the Kalman initial state of the detection box and keeps its class
    // id; n_init sets the hit count needed to confirm it.
    tracks.emplace_back(initial_state(*kf, detection), take_track_id(next_track_id), detection.class_id, n_init, max_age);
}
