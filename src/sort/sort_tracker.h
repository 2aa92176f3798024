#pragma once

#include <memory>
#include <vector>

#include "deepsort/kalmanfilter.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"
#include "sort/sort_track.h"

// Motion-only tracker: Kalman prediction, one IoU assignment per frame, frame-counted
// track births and deaths. Identities start at 1 per tracker.
class sort_tracker {
public:
    sort_tracker(float max_iou_distance, int max_age, int n_init);
    virtual ~sort_tracker() = default;

    // Predicts every track one frame ahead.
    void predict();
    // Matches, corrects, counts misses, starts tracks and drops deleted ones.
    void update(const std::vector<DETECTION_ROW>& detections);

    // One matching stage over all tracks and detections.
    void _match(const std::vector<DETECTION_ROW>& detections, t& result);
    // Thresholded assignment on the overlap cost; non-finite costs count as above the limit.
    t min_cost_matching(float max_distance, std::vector<SortTrack>& tracks,
                        const std::vector<DETECTION_ROW>& detections);
    // Tracks x detections matrix of 1 - IoU.
    cv::Mat iou_cost(std::vector<SortTrack>& tracks, const std::vector<DETECTION_ROW>& detections,
                     const std::vector<int>& track_indices, const std::vector<int>& detection_indices);
    void _initiate_track(const DETECTION_ROW& detection);

    float max_iou_distance;
    int max_age;
    int n_init;
    std::unique_ptr<KalmanFilter> kf;
    int next_track_id = 1;
    std::vector<SortTrack> tracks;
};
