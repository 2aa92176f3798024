/*
 * Turns a solved assignment into matches and unmatched tracks and detections, mapping matrix
 * positions back to the caller's track and detection indices.
 */
#include "deepsort/assignment_split.h"

void split_assignment(const cv::Mat& pairs, const cv::Mat& cost, float max_distance,
                      const std::vector<int>& track_indices, const std::vector<int>& detection_indices, t& res) {
    const int n_tracks = static_cast<int>(track_indices.size());
    const int n_detections = static_cast<int>(detection_indices.size());
    std::vector<char> row_used(n_tracks, 0);
    std::vector<char> column_used(n_detections, 0);
    // Any pair marks its row and column as used, even one whose cost turns out too high. Such a
    // pair is reported by the final loop rather than by the two loops that follow.
    for (int k = 0; k < pairs.rows; ++k) {
        row_used[static_cast<int>(pairs.at<float>(k, 0))] = 1;
        column_used[static_cast<int>(pairs.at<float>(k, 1))] = 1;
    }
    for (int c = 0; c < n_detections; ++c)
        if (!column_used[c]) res.unmatched_detections.push_back(detection_indices[c]);
    for (int r = 0; r < n_tracks; ++r)
        if (!row_used[r]) res.unmatched_tracks.push_back(track_indices[r]);
    for (int k = 0; k < pairs.rows; ++k) {
        const int r = static_cast<int>(pairs.at<float>(k, 0));
        const int c = static_cast<int>(pairs.at<float>(k, 1));
        // With max_distance 0.7, a pair costing 0.9 sends both of its sides to the unmatched lists
        // after the never-assigned ones, while a cost of exactly 0.7 still matches.
        if (cost.at<float>(r, c) > max_distance) {
            res.unmatched_tracks.push_back(track_indices[r]);
            res.unmatched_detections.push_back(detection_indices[c]);
        } else {
            res.matches.emplace_back(track_indices[r], detection_indices[c]);
        }
    }
}
