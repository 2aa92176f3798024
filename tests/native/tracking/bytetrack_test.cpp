/*
 * Checks the ByteTrack tracker, mostly by driving update one frame at a time with detection rows
 * of box, score and class. It covers how long lost tracks are kept, the box conversions of STrack,
 * which detections start tracks, the lost-then-refound timeline, class conversion, the assignment
 * front end and duplicate removal. Tests read the tracker's lists and members directly to check
 * state between frames.
 */
#include "bytetrack/BYTETracker.h"

#include <gtest/gtest.h>

#include <climits>

#include "kova/status.h"

namespace {

// Builds one detection row in the order x, y, w, h, score, class, with class defaulting to 0.
std::vector<float> row(float x, float y, float w, float h, float score, float cls = 0) { return {x, y, w, h, score, cls}; }

TEST(ByteTrack, MaxLostFramesTable) {
    // Each tuple holds a frame rate, a buffer and the expected max_lost_frames.
    for (auto [rate, buffer, expected] : {std::tuple{30, 30, 30}, {25, 30, 25}, {10, 1, 0}, {11, 150, 54}})
        EXPECT_EQ(BYTETracker(rate, buffer).max_lost_frames, expected) << rate << " " << buffer;
}

TEST(ByteTrack, STrackBoxForms) {
    STrack s({10, 20, 30, 40}, 0.9f, 2);
    EXPECT_EQ(s.tlwh, (std::array<float, 4>{10, 20, 30, 40}));
    // tlbr adds the size to the corner: 10 + 30 = 40 and 20 + 40 = 60. xyah below is centre (25,
    // 40), aspect 30 / 40 = 0.75 and height 40.
    EXPECT_EQ(s.tlbr, (std::array<float, 4>{10, 20, 40, 60}));
    EXPECT_EQ(s.state, New);
    EXPECT_FALSE(s.is_activated);
    EXPECT_EQ(STrack::tlwh_to_xyah({10, 20, 30, 40}), (std::vector<float>{25, 40, 0.75f, 40}));
    std::vector<float> corners{10, 20, 40, 60};
    EXPECT_EQ(STrack::tlbr_to_tlwh(corners), (std::vector<float>{10, 20, 30, 40}));
    // tlbr_to_tlwh rewrites its argument in place as well as returning the result.
    EXPECT_EQ(corners, (std::vector<float>{10, 20, 30, 40}));
    s.state = Tracked;
    s.kalman.mean = {100, 50, 0.5f, 40, 0, 0, 0, 0};
    // With the state at Tracked, the box follows the Kalman mean (100, 50, 0.5, 40): width 0.5 ×
    // 40 = 20, corner 100 − 10 = 90 and 50 − 20 = 30.
    s.static_tlwh();
    s.static_tlbr();
    EXPECT_EQ(s.tlwh, (std::array<float, 4>{90, 30, 20, 40}));
    EXPECT_EQ(s.tlbr, (std::array<float, 4>{90, 30, 110, 70}));
}

TEST(ByteTrack, FirstFrameStartsOnlyStrongDetections) {
    BYTETracker t;
    // Of scores 0.95, 0.65 and 0.3, only 0.95 starts a track on the first frame.
    const auto out = t.update({row(0, 0, 10, 10, 0.95f), row(100, 0, 10, 10, 0.65f), row(200, 0, 10, 10, 0.3f)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_activated);
    EXPECT_EQ(out[0].tlwh, (std::array<float, 4>{0, 0, 10, 10}));
}

TEST(ByteTrack, LaterTracksStartUnconfirmed) {
    BYTETracker t;
    t.update({});
    // After the first frame, a new track is not reported on the frame that creates it, only once
    // it is matched on the next.
    EXPECT_TRUE(t.update({row(0, 0, 20, 20, 0.75f)}).empty());
    EXPECT_EQ(t.update({row(1, 0, 20, 20, 0.75f)}).size(), 1u);
    BYTETracker u;
    u.update({});
    u.update({row(0, 0, 20, 20, 0.75f)});
    // A new track left unmatched on its second frame is dropped instead of being kept as lost.
    EXPECT_TRUE(u.update({row(300, 0, 20, 20, 0.5f)}).empty());
    EXPECT_TRUE(u.tracked_stracks.empty());  // removed unmatched
}

TEST(ByteTrack, LostTrackTimeline) {
    BYTETracker t(30, 30);
    int id = 0;
    for (int f = 1; f <= 10; ++f) id = t.update({row(50, 50, 20, 40, 0.9f)}).at(0).track_id;
    // Frames 11 to 41 are empty; with max_lost_frames at 30 the track is marked Removed in frame
    // 41 but stays in lost_stracks, so frame 42 can still refind it under the same id.
    for (int f = 11; f <= 41; ++f) EXPECT_TRUE(t.update({}).empty());
    ASSERT_EQ(t.lost_stracks.size(), 1u);  // marked removed in frame 41, still held
    EXPECT_EQ(t.lost_stracks[0].state, Removed);
    const auto refound = t.update({row(50, 50, 20, 40, 0.9f)});
    ASSERT_EQ(refound.size(), 1u);
    EXPECT_EQ(refound[0].track_id, id);
    // Lost again: its identity is already removed, so it leaves the lost list at once.
    t.update({});
    EXPECT_TRUE(t.lost_stracks.empty());
    EXPECT_TRUE(t.removed_ids.empty());  // nothing live carries a removed identity any more
}

TEST(ByteTrack, RemovedIdentitiesDoNotAccumulate) {
    BYTETracker t;
    // The box jumps between x = 0 and x = 500 every frame, so tracks keep being lost and started.
    for (int f = 0; f < 200; ++f) t.update({row(float(f % 2 ? 0 : 500), 0, 20, 20, 0.95f)});
    EXPECT_LE(t.removed_ids.size(), t.tracked_stracks.size() + t.lost_stracks.size());
}

TEST(ByteTrack, ClassValuesTruncateAndSaturate) {
    BYTETracker t;
    // 2^32 saturates to INT_MAX, ±2.9 truncate toward zero and NaN becomes 0.
    const auto out = t.update({row(0, 0, 10, 10, 0.9f, 4294967296.0f), row(100, 0, 10, 10, 0.9f, 2.9f),
                               row(200, 0, 10, 10, 0.9f, -2.9f), row(300, 0, 10, 10, 0.9f, NAN)});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].class_id, INT_MAX);
    EXPECT_EQ(out[1].class_id, 2);
    EXPECT_EQ(out[2].class_id, -2);
    EXPECT_EQ(out[3].class_id, 0);
}

TEST(ByteTrack, AssignmentFrontEnd) {
    BYTETracker t;
    std::vector<std::vector<float>> empty;
    std::vector<std::vector<int>> matches;
    std::vector<int> ua, ub;
    // With no cost matrix, every track and every detection comes back unmatched in index order.
    t.linear_assignment(empty, 3, 2, 0.8f, matches, ua, ub);
    EXPECT_TRUE(matches.empty());
    EXPECT_EQ(ua, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ub, (std::vector<int>{0, 1}));

    // One track, one detection at distance exactly the limit: matched; above it: not.
    for (auto [cost, matched] : {std::pair{0.8f, true}, std::pair{0.81f, false}}) {
        std::vector<std::vector<float>> c{{cost}};
        matches.clear();
        ua.clear();
        ub.clear();
        t.linear_assignment(c, 1, 1, 0.8f, matches, ua, ub);
        EXPECT_EQ(matches.size(), matched ? 1u : 0u) << cost;
    }
    std::vector<int> rowsol, colsol;
    // A limit of LONG_MAX converted to float is refused with KovaRuntimeError.
    EXPECT_THROW(t.lapjv({{0.1f, 0.2f}}, rowsol, colsol, false, static_cast<float>(LONG_MAX)), kova::KovaRuntimeError);
    // A NaN cost is never chosen.
    std::vector<std::vector<float>> nan_cost{{NAN, 0.1f}};
    EXPECT_NEAR(t.lapjv(nan_cost, rowsol, colsol, true, 0.8f), 0.1, 1e-6);
    EXPECT_EQ(rowsol, std::vector<int>{1});
}

TEST(ByteTrack, DuplicatesKeepTheOlderTrack) {
    BYTETracker t;
    // Both tracks have the same box, so they overlap fully, and first_frame decides which is
    // older.
    STrack a({0, 0, 20, 20}, 0.9f, 0), b({0, 0, 20, 20}, 0.9f, 0);
    a.frame_id = 10, a.first_frame = 2;  // older
    b.frame_id = 10, b.first_frame = 8;
    // a is tracked and b is lost; the older of the two survives in its own list.
    std::vector<STrack> tracked{a}, lost{b}, resa, resb;
    t.remove_duplicate_stracks(resa, resb, tracked, lost);
    EXPECT_EQ(resa.size(), 1u);
    EXPECT_TRUE(resb.empty());
    tracked[0].first_frame = 8;  // equal ages: the tracked one goes
    resa.clear();
    t.remove_duplicate_stracks(resa, resb, tracked, lost);
    EXPECT_TRUE(resa.empty());
    EXPECT_EQ(resb.size(), 1u);
}

}  // namespace
