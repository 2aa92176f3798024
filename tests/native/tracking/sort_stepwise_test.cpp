// SORT over real detections (YOLOX-nano on the first 300 frames of vtest.avi, recorded by
// data/record_vtest_detections.py) gives every frame the same tracks as SORT on the step-wise solver
// the tracker was specified with. The crowded frames hold tied optimal assignments.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "deepsort/tracker_steps.h"
#include "sort/overlap_matching.h"
#include "sort/sort_tracker.h"
#include "tracking/stepwise_oracle.h"
#include "tracking/tracker_helpers.h"

namespace {

using Frames = std::vector<std::vector<DETECTION_ROW>>;

// Frames of `frame,x1,y1,x2,y2,class` lines, as the SORT controller turns detection tuples into rows.
Frames read_detections(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    Frames frames;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int frame, x1, y1, x2, y2, cls;
        char comma;
        if (!(fields >> frame >> comma >> x1 >> comma >> y1 >> comma >> x2 >> comma >> y2 >> comma >> cls)) {
            ADD_FAILURE() << "bad line: " << line;
            break;
        }
        if (frame >= static_cast<int>(frames.size())) frames.resize(frame + 1);
        frames[frame].push_back(det_row(float(x1), float(y1), float(x2 - x1), float(y2 - y1), cls));
    }
    return frames;
}

// The same tracker with the step-wise solver in its matching stage.
struct StepwiseSortTracker : sort_tracker {
    using sort_tracker::sort_tracker;
    void _match(const std::vector<DETECTION_ROW>& detections, t& result) {
        result = overlap_matching(max_iou_distance, tracks, detections, stepwise_oracle::solve);
    }
    void update(const std::vector<DETECTION_ROW>& detections) { update_tracks(*this, detections); }
};

// Every live track after a frame: id, state and frames since its last match.
template <typename Tracker>
std::vector<std::tuple<int, int, int>> track_states(const Tracker& tracker) {
    std::vector<std::tuple<int, int, int>> out;
    for (const SortTrack& track : tracker.tracks)
        out.emplace_back(track.track_id, track.state, track.time_since_update);
    return out;
}

TEST(SortOnStepwiseSolver, SameTracksEveryFrameOfARealVideo) {
    const Frames frames = read_detections(KOVA_SOURCE_DIR "/tests/native/tracking/data/vtest_detections.csv");
    ASSERT_EQ(frames.size(), 300u);
    sort_tracker tracker(0.7f, 30, 3);
    StepwiseSortTracker reference(0.7f, 30, 3);
    int differing = 0, first = -1;
    for (size_t f = 0; f < frames.size(); ++f) {
        tracker.predict();
        tracker.update(frames[f]);
        reference.predict();
        reference.update(frames[f]);
        if (track_states(tracker) != track_states(reference)) {
            ++differing;
            if (first < 0) first = static_cast<int>(f);
        }
    }
    EXPECT_EQ(differing, 0) << "the first at frame " << first;
}

}  // namespace
