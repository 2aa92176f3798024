#pragma once

#include <memory>
#include <vector>

#include "deepsort/kalmanfilter.h"
#include "deepsort/match_result.h"
#include "deepsort/model.h"
#include "deepsort/nn_matching.h"
#include "deepsort/track.h"

// Motion and appearance tracker: a gated appearance cascade over confirmed tracks,
// then an overlap stage. Identities start at 1 per tracker.
class tracker {
public:
    // Throws kova::KovaRuntimeError "invalid argument" for nn_budget or k_feature_dim below 1.
    tracker(float max_cosine_distance, int nn_budget, int k_feature_dim, float max_iou_distance = 0.7f,
            int max_age = 30, int n_init = 3);
    virtual ~tracker() = default;

    // Predicts every track one frame ahead.
    void predict();
    // Matches, corrects, counts misses, starts tracks, drops deleted ones and fits galleries.
    // Every detection carries a 1 x k_feature_dim CV_32F feature.
    void update(const std::vector<DETECTION_ROW>& detections);

    void _match(const std::vector<DETECTION_ROW>& detections, t& result);
    void _initiate_track(const DETECTION_ROW& detection);
    // Appearance cost, gated by motion.
    cv::Mat gated_matric(std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                         const std::vector<int>& track_indices, const std::vector<int>& detection_indices);
    // 1 - IoU; rows of tracks missed for more than one frame are 100000.
    cv::Mat iou_cost(std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                     const std::vector<int>& track_indices, const std::vector<int>& detection_indices);

    std::unique_ptr<NearNeighborDisMetric> metric;
    float max_iou_distance;
    int max_age;
    int n_init;
    std::unique_ptr<KalmanFilter> kf;
    int next_track_id = 1;
    int feature_dim;
    std::vector<Track> tracks;
};
