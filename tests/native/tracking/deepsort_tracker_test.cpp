/*
 * Checks the DeepSORT tracker through predict-then-update steps: confirmation and the feature
 * gallery, recovery of a track by appearance after missed frames, the cosine threshold, and the
 * motion gate against overlap matching. It also covers the shortcuts and refusals of the shared
 * matcher. Most tests start from a tracker whose single track was built over three identical
 * frames.
 */
#include "deepsort/tracker.h"

#include <gtest/gtest.h>

#include <memory>

#include "deepsort/linear_assignment.h"
#include "tracker_helpers.h"

namespace {

// predict must run before update in every frame, and every test does this through this helper.
void step(tracker& t, const std::vector<DETECTION_ROW>& rows) {
    t.predict();
    t.update(rows);
}

std::unique_ptr<tracker> confirmed_tracker(float max_cosine = 0.2f) {
    // Three identical frames with feature (1, 0) at (100, 100, 20, 40) yield the confirmed track
    // with id 1.
    auto t = std::make_unique<tracker>(max_cosine, 10, 2);
    for (int i = 0; i < 3; ++i) step(*t, {det_row(100, 100, 20, 40, 0, feature2(1, 0))});
    return t;
}

TEST(DeepsortTracker, ConfirmationFitsAllGatheredFeatures) {
    auto holder = confirmed_tracker();
    tracker& t = *holder;
    ASSERT_EQ(t.tracks.size(), 1u);
    EXPECT_TRUE(t.tracks[0].is_confirmed());
    // On confirmation the track's three gathered features move into the metric's gallery for id 1,
    // leaving the track's own matrix empty.
    EXPECT_EQ(t.metric->gallery.at(1).rows, 3);
    EXPECT_EQ(t.tracks[0].features.rows, 0);
}

TEST(DeepsortTracker, AppearanceCascadeRecoversTrackAfterMisses) {
    auto holder = confirmed_tracker();
    tracker& t = *holder;
    for (int i = 0; i < 3; ++i) step(t, {});
    // After three missed frames, a one-pixel shift with the same feature keeps id 1 and resets
    // time_since_update to 0.
    step(t, {det_row(101, 100, 20, 40, 0, feature2(1, 0))});
    ASSERT_EQ(t.tracks.size(), 1u);
    EXPECT_EQ(t.tracks[0].track_id, 1);
    EXPECT_EQ(t.tracks[0].time_since_update, 0);
}

TEST(DeepsortTracker, DistanceAtThresholdAcceptedAboveRejected) {
    // Gallery (1, 0) against (0.8, 0.6): distance 0.2, missed once so only the cascade can match.
    for (auto [threshold, same] : {std::pair{0.2f, true}, std::pair{0.19f, false}}) {
        auto holder = confirmed_tracker(threshold);
        tracker& t = *holder;
        step(t, {});
        step(t, {det_row(100, 100, 20, 40, 0, feature2(0.8f, 0.6f))});
        // The cosine distance 1 − 0.8 = 0.2 is accepted at a threshold of exactly 0.2; a new id 2
        // means the detection started its own track instead.
        EXPECT_EQ(t.tracks.back().track_id, same ? 1 : 2) << threshold;
    }
}

TEST(DeepsortTracker, MotionGateBlocksAppearanceButOverlapStillMatches) {
    // Missed once: the far detection is gated and the overlap stage does not see this track.
    auto holder = confirmed_tracker();
    tracker& t = *holder;
    step(t, {});
    step(t, {det_row(400, 100, 20, 40, 0, feature2(1, 0))});
    EXPECT_EQ(t.tracks.back().track_id, 2);

    // Matched last frame: a gated but overlapping detection is still taken by overlap.
    auto holder_u = confirmed_tracker();
    tracker& u = *holder_u;
    // Feature (0, 1) is orthogonal to the gallery's (1, 0), so only overlap with the box shifted 6
    // pixels can match it.
    step(u, {det_row(106, 100, 20, 40, 0, feature2(0, 1))});
    ASSERT_EQ(u.tracks.size(), 1u);
    EXPECT_EQ(u.tracks[0].track_id, 1);
}

TEST(DeepsortMatcher, NoAdmissibleEntrySkipsTheSolver) {
    auto holder = confirmed_tracker();
    tracker& tr = *holder;
    // Both 5 × 5 boxes lie far from the track, so no entry is within 0.7, and the unmatched lists
    // come back in their given order.
    std::vector<DETECTION_ROW> dets{det_row(500, 500, 5, 5, 0, feature2(0, 1)), det_row(600, 600, 5, 5, 0, feature2(0, 1))};
    std::vector<int> tracks{0}, detections{1, 0};
    const t result = linear_assignment::getInstance()->min_cost_matching(&tr, &tracker::iou_cost, 0.7f, tr.tracks, dets,
                                                                         tracks, detections);
    EXPECT_TRUE(result.matches.empty());
    EXPECT_EQ(result.unmatched_tracks, std::vector<int>{0});
    EXPECT_EQ(result.unmatched_detections, (std::vector<int>{1, 0}));
}

TEST(DeepsortMatcher, SharedInstanceAndPositionOnlyRefused) {
    EXPECT_EQ(linear_assignment::getInstance(), linear_assignment::getInstance());
    auto holder = confirmed_tracker();
    tracker& tr = *holder;
    cv::Mat cost(1, 1, CV_32F, cv::Scalar(0));
    std::vector<DETECTION_ROW> dets{det_row(0, 0, 5, 5, 0, feature2(1, 0))};
    // The final true asks for position-only gating, which is refused with NotSupport.
    EXPECT_THROW(linear_assignment::getInstance()->gate_cost_matrix(tr.kf.get(), cost, tr.tracks, dets, {0}, {0},
                                                                    linear_assignment::INFTY_COST, true),
                 kova::NotSupport);
}

}  // namespace
