#pragma once

#include <vector>

#include "deepsort/kalmanfilter.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"
#include "deepsort/track.h"

class tracker;

// Cost of tracks (rows) against detections (columns), CV_32F.
using GATED_METRIC_FUNC = cv::Mat (tracker::*)(std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                                                const std::vector<int>& track_indices,
                                                const std::vector<int>& detection_indices);

// The DeepSORT matcher. Stateless; one shared instance.
class linear_assignment {
public:
    static constexpr float INFTY_COST = 100000.0f;

    // The process-wide instance, created once (thread-safe) and never destroyed.
    static linear_assignment* getInstance();
    virtual ~linear_assignment() = default;

    // Matches tracks level by level of time_since_update (1 .. cascade_depth).
    t matching_cascade(tracker* owner, GATED_METRIC_FUNC distance_metric_func, float max_distance, int cascade_depth,
                       std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                       std::vector<int>& track_indices, std::vector<int> detection_indices);
    // One thresholded assignment; non-finite costs are rejected, the solver is skipped
    // when no entry is within max_distance.
    t min_cost_matching(tracker* owner, GATED_METRIC_FUNC distance_metric_func, float max_distance,
                        std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                        std::vector<int>& track_indices, std::vector<int>& detection_indices);
    // Sets cost[i][j] = gated_cost where the motion gate rejects the pair; returns cost.
    // Throws kova::NotSupport for position_only.
    cv::Mat gate_cost_matrix(KalmanFilter* kf, cv::Mat& cost_matrix, std::vector<Track>& tracks,
                             const std::vector<DETECTION_ROW>& detections, const std::vector<int>& track_indices,
                             const std::vector<int>& detection_indices, float gated_cost = INFTY_COST,
                             bool position_only = false);

private:
    linear_assignment() = default;
};
