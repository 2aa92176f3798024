/*
 * Matches tracks to detections for the tracker. matching_cascade groups tracks by
 * time_since_update and runs min_cost_matching once per level against the detections still free.
 * min_cost_matching takes a cost matrix from the owner's metric, clamps it to max_distance and
 * solves it with HungarianOper. gate_cost_matrix is a motion gate that overwrites the costs of
 * pairs the Kalman filter rejects. Every result holds indices into tracks and detections.
 */
#include "deepsort/linear_assignment.h"

#include <cmath>

#include "deepsort/assignment_split.h"
#include "deepsort/hungarianoper.h"
#include "deepsort/tracker.h"

// A function-local static, so the instance is built once, on the first call, and is never deleted.
linear_assignment* linear_assignment::getInstance() {
    static linear_assignment* instance = new linear_assignment();
    return instance;
}

t linear_assignment::matching_cascade(tracker* owner, GATED_METRIC_FUNC distance_metric_func, float max_distance,
                                      int cascade_depth, std::vector<Track>& tracks,
                                      const std::vector<DETECTION_ROW>& detections, std::vector<int>& track_indices,
                                      std::vector<int> detection_indices) {
    t res;
    // Every detection index is appended to this by-value copy, so all detections enter the
    // cascade.
    for (size_t i = 0; i < detections.size(); ++i) detection_indices.push_back(static_cast<int>(i));
    std::vector<int> unmatched_detections = detection_indices;
    std::vector<char> matched(tracks.size(), 0);
    // Level 1 holds tracks updated one frame ago, so recently seen tracks choose first. The loop
    // stops early once no detection is left.
    for (int level = 1; level <= cascade_depth && !unmatched_detections.empty(); ++level) {
        std::vector<int> level_tracks;
        for (int k : track_indices)
            if (tracks[k].time_since_update == level) level_tracks.push_back(k);
        if (level_tracks.empty()) continue;
        t level_result = min_cost_matching(owner, distance_metric_func, max_distance, tracks, detections, level_tracks,
                                           unmatched_detections);
        unmatched_detections = std::move(level_result.unmatched_detections);
        for (const auto& m : level_result.matches) {
            res.matches.push_back(m);
            matched[m.first] = 1;
        }
    }
    res.unmatched_detections = std::move(unmatched_detections);
    // Tracks with time_since_update 0 or above cascade_depth never join a level, so they land here
    // along with tracks that a level left unmatched.
    for (int k : track_indices)
        if (!matched[k]) res.unmatched_tracks.push_back(k);
    return res;
}

t linear_assignment::min_cost_matching(tracker* owner, GATED_METRIC_FUNC distance_metric_func, float max_distance,
                                       std::vector<Track>& tracks, const std::vector<DETECTION_ROW>& detections,
                                       std::vector<int>& track_indices, std::vector<int>& detection_indices) {
    t res;
    // With either side empty there is nothing to solve, and the other side is returned whole.
    if (detection_indices.empty()) {
        res.unmatched_tracks = track_indices;
        return res;
    }
    if (track_indices.empty()) {
        res.unmatched_detections = detection_indices;
        return res;
    }
    cv::Mat cost = (owner->*distance_metric_func)(tracks, detections, track_indices, detection_indices);
    // With max_distance 0.2, a NaN or infinite cost becomes 1000.2, 0.35 becomes about 0.20001,
    // and 0.1 stays and marks the matrix admissible. The solver thus sees only finite values, and
    // non-finite ones cost the most.
    const float not_finite = max_distance + 1000;
    const float rejected = static_cast<float>(static_cast<double>(max_distance) + 1e-5);
    bool admissible = false;
    for (int r = 0; r < cost.rows; ++r) {
        float* row = cost.ptr<float>(r);
        for (int c = 0; c < cost.cols; ++c) {
            if (!std::isfinite(row[c])) {
                row[c] = not_finite;
            } else if (row[c] > max_distance) {
                row[c] = rejected;
            } else {
                admissible = true;
            }
        }
    }
    if (!admissible) {
        res.unmatched_tracks = track_indices;
        res.unmatched_detections = detection_indices;
        return res;
    }
    // The solver's pairs, the clamped costs and max_distance go to split_assignment, which fills
    // res.
    const cv::Mat pairs = HungarianOper::Solve(cost);
    split_assignment(pairs, cost, max_distance, track_indices, detection_indices, res);
    return res;
}

cv::Mat linear_assignment::gate_cost_matrix(KalmanFilter* kf, cv::Mat& cost_matrix, std::vector<Track>& tracks,
                                            const std::vector<DETECTION_ROW>& detections,
                                            const std::vector<int>& track_indices,
                                            const std::vector<int>& detection_indices, float gated_cost,
                                            bool position_only) {
    if (position_only) throw kova::NotSupport("not implement!");
    // Index 4 is the 0.95 quantile for four degrees of freedom, one per xyah component, which is
    // 9.4877.
    const double threshold = KalmanFilter::chi2inv95[4];
    const int n = static_cast<int>(detection_indices.size());
    std::vector<float> measurements(4 * static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        const auto xyah = tlwh_to_xyah(detections[detection_indices[j]].tlwh.ptr<float>(0));
        std::copy(xyah.begin(), xyah.end(), measurements.begin() + 4 * j);
    }
    std::vector<float> distances(n);
    // Row i belongs to track_indices[i] and column j to detection_indices[j]. A squared distance
    // of 12.0 exceeds 9.4877, so that cell becomes gated_cost.
    for (size_t i = 0; i < track_indices.size(); ++i) {
        kf->gating_distance(tracks[track_indices[i]].kalman, measurements.data(), n, distances.data());
        float* row = cost_matrix.ptr<float>(static_cast<int>(i));
        for (int j = 0; j < n; ++j)
            if (static_cast<double>(distances[j]) > threshold) row[j] = gated_cost;
    }
    return cost_matrix;
}
