#pragma once

#include <climits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "bytetrack/STrack.h"
#include "deepsort/kalmanfilter.h"

// Three-stage association tracker: confirmed and lost tracks with high-score
// detections, remaining tracked tracks with low-score ones, unconfirmed tracks with
// the high-score detections left over. Identities come from the process-wide counter.
class BYTETracker {
public:
    // Prints "Init ByteTrack!"; max_lost_frames = trunc(frame_rate / 30.0 * track_buffer).
    BYTETracker(int frame_rate = 30, int track_buffer = 30);
    BYTETracker(const BYTETracker&) = delete;
    BYTETracker& operator=(const BYTETracker&) = delete;

    // One frame of rows [left, top, width, height, score, class, ...] (at least 6 values each;
    // shorter rows throw kova::KovaRuntimeError "invalid argument" before any change).
    // Returns copies of the confirmed tracked tracks.
    std::vector<STrack> update(const std::vector<std::vector<float>>& objects);

    // Pointers of a, then of the elements of b whose identity is not yet among those collected.
    std::vector<STrack*> joint_stracks(std::vector<STrack*>& tlista, std::vector<STrack>& tlistb);
    std::vector<STrack> joint_stracks(std::vector<STrack>& tlista, std::vector<STrack>& tlistb);
    // Elements of a whose identity is not in b, one per identity, by increasing identity.
    std::vector<STrack> sub_stracks(std::vector<STrack>& tlista, std::vector<STrack>& tlistb);
    // Drops the younger track of every tracked/lost pair with IoU distance below 0.15.
    void remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb, std::vector<STrack>& stracksa,
                                  std::vector<STrack>& stracksb);

    // IoU of corner boxes with the inclusive-pixel convention; empty if either list is.
    std::vector<std::vector<float>> ious(std::vector<std::vector<float>>& atlbrs,
                                         std::vector<std::vector<float>>& btlbrs);
    // 1 - IoU of the tlbr boxes; dist_size / dist_size_size receive the counts.
    std::vector<std::vector<float>> iou_distance(std::vector<STrack*>& atracks, std::vector<STrack>& btracks,
                                                 int& dist_size, int& dist_size_size);
    std::vector<std::vector<float>> iou_distance(std::vector<STrack>& atracks, std::vector<STrack>& btracks);
    // Thresholded assignment through the extended solver; appends to the three outputs.
    void linear_assignment(std::vector<std::vector<float>>& cost_matrix, int cost_matrix_size,
                           int cost_matrix_size_size, float thresh, std::vector<std::vector<int>>& matches,
                           std::vector<int>& unmatched_a, std::vector<int>& unmatched_b);
    // Rectangular front end of the solver. Throws kova::KovaRuntimeError "set extend_cost=True"
    // for a non-square matrix without extension and "Calculate Wrong!" when the solver fails.
    double lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol, std::vector<int>& colsol,
                 bool extend_cost = false, float cost_limit = LONG_MAX, bool return_cost = true);

    const float high_score_thresh = 0.6f;
    const float new_track_thresh = 0.7f;
    const float match_thresh = 0.8f;
    int frame_id = 0;
    int max_lost_frames;
    std::vector<STrack> tracked_stracks;
    std::vector<STrack> lost_stracks;
    // Identities removed since construction that a live track may still carry; identities of
    // tracks gone from every list can never come back, so they are dropped.
    std::unordered_set<int> removed_ids;
    std::unique_ptr<KalmanFilter> kalman_filter;

private:
    std::vector<double> extended_;  // scratch of lapjv, reused across frames
    std::vector<double*> extended_rows_;
    std::vector<int> x_, y_;
};
