/*
 * Checks sort_tracker frame by frame: ids, confirmation, deletion, the IoU cost limit and
 * zero-area boxes. Every frame runs predict and then update through step. With the constructor
 * arguments (0.7, 30, 3), the tests show tracks confirmed after three hits and a confirmed track
 * surviving misses up to the second argument.
 */
#include "sort/sort_tracker.h"

#include <gtest/gtest.h>

#include "tracker_helpers.h"

namespace {

// Every test here runs predict before update for each frame.
void step(sort_tracker& t, const std::vector<DETECTION_ROW>& rows) {
    t.predict();
    t.update(rows);
}

// Ids start at 1 in each tracker and follow detection order; the detection's class is copied, and
// a new track starts tentative.
TEST(SortTracker, FirstFrameNumbersTracksInDetectionOrder) {
    sort_tracker a(0.7f, 30, 3), b(0.7f, 30, 3);
    step(a, {det_row(0, 0, 10, 10), det_row(100, 0, 10, 10, 4)});
    step(b, {det_row(0, 0, 10, 10)});
    ASSERT_EQ(a.tracks.size(), 2u);
    EXPECT_EQ(a.tracks[0].track_id, 1);
    EXPECT_EQ(a.tracks[1].track_id, 2);
    EXPECT_EQ(a.tracks[1].class_id, 4);
    EXPECT_TRUE(a.tracks[0].is_tentative());
    EXPECT_EQ(b.tracks[0].track_id, 1);
}

TEST(SortTracker, ConfirmsAtNInitAndDropsTentativeOnFirstMiss) {
    sort_tracker t(0.7f, 30, 3);
    for (int i = 0; i < 3; ++i) step(t, {det_row(0, 0, 10, 10), det_row(100, 0, 10, 10)});
    // The two confirmed tracks miss once and are kept; the far box starts a third, tentative
    // track.
    step(t, {det_row(200, 200, 10, 10)});  // the two confirmed tracks miss, a new one starts
    ASSERT_EQ(t.tracks.size(), 3u);
    EXPECT_TRUE(t.tracks[0].is_confirmed());
    EXPECT_EQ(t.tracks[0].time_since_update, 1);
    step(t, {});  // the new tentative track dies at its first miss
    EXPECT_EQ(t.tracks.size(), 2u);
}

TEST(SortTracker, TrackMissedForFramesIsMatchedAgain) {
    sort_tracker t(0.7f, 30, 3);
    for (int i = 0; i < 3; ++i) step(t, {det_row(50, 50, 20, 40)});
    // Five misses stay under the limit of 30, and with zero velocity the predicted box stays in
    // place, so the same id is matched again and its miss count resets.
    for (int i = 0; i < 5; ++i) step(t, {});
    step(t, {det_row(50, 50, 20, 40)});
    ASSERT_EQ(t.tracks.size(), 1u);
    EXPECT_EQ(t.tracks[0].track_id, 1);
    EXPECT_EQ(t.tracks[0].time_since_update, 0);
}

TEST(SortTracker, ConfirmedTrackDiesAfterMaxAgeMisses) {
    // Two hits confirm the track with n_init 1; it survives four misses with max age 4 and is
    // removed at the fifth.
    sort_tracker t(0.7f, 4, 1);
    step(t, {det_row(0, 0, 10, 10)});
    step(t, {det_row(0, 0, 10, 10)});
    for (int i = 0; i < 4; ++i) step(t, {});
    EXPECT_EQ(t.tracks.size(), 1u);
    step(t, {});
    EXPECT_TRUE(t.tracks.empty());
}

TEST(SortTracker, CostAtTheLimitIsAcceptedAboveIsRejected) {
    // Cost 1 - IoU of (0,0,10,10) against (0,0,10,5) is exactly 0.5.
    for (auto [limit, matched] : {std::pair{0.5f, true}, std::pair{0.49f, false}}) {
        sort_tracker t(limit, 30, 3);
        step(t, {det_row(0, 0, 10, 10)});
        // A zero covariance leaves the predicted box exactly where it was.
        t.tracks[0].kalman.covariance.fill(0);  // freeze the box so the cost is exact
        t.predict();
        t.update({det_row(0, 0, 10, 5)});
        ASSERT_EQ(t.tracks.size(), 1u);
        EXPECT_EQ(t.tracks[0].track_id, matched ? 1 : 2) << limit;
    }
}

TEST(SortTracker, ZeroAreaBoxesAreRejectedNotSolved) {
    sort_tracker t(0.7f, 30, 3);
    // Zero-area boxes give an IoU of 0/0.
    step(t, {det_row(5, 5, 0, 0)});
    step(t, {det_row(5, 5, 0, 0)});
    // The NaN cost is rejected: the old track misses and dies, the detection starts track 2.
    ASSERT_EQ(t.tracks.size(), 1u);
    EXPECT_EQ(t.tracks[0].track_id, 2);
}

}  // namespace
