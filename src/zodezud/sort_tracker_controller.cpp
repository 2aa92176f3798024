/*
 * Synchronous SORT tracking. Each call to process converts the detection tuples into tracker rows,
 * runs predict and then update, and reports the tracks that is_reported selects for the current
 * frame number. The counter rises by one after every call, empty calls included. Reported tracks
 * carry a fixed score of 1.0.
 */
#include "kova/tracker_controllers.h"

#include "sort/sort_tracker.h"
#include "zodezud/track_conversions.h"

namespace kova {

class sort_tracker_controller::sort_tracker_controller_cc {
public:
    sort_tracker_controller_cc(float max_iou_distance, int max_age, int n_init)
        : tracker(max_iou_distance, max_age, n_init) {}

    // The first call reports as frame 1.
    int frame_counter = 1;
    sort_tracker tracker;
};

sort_tracker_controller::sort_tracker_controller(float max_iou_distance, int max_age, int n_init)
    : _impl(std::make_unique<sort_tracker_controller_cc>(max_iou_distance, max_age, n_init)) {}

sort_tracker_controller::~sort_tracker_controller() = default;

std::vector<TrackTuple> sort_tracker_controller::process(const std::vector<DetectionTuple>& detections) {
    std::vector<DETECTION_ROW> rows;
    rows.reserve(detections.size());
    for (const auto& d : detections) {
        const DeteObjRect r = detail::to_record(d);
        // The appearance feature is an empty cv::Mat, and the box is passed as top-left plus width
        // and height.
        rows.push_back(DETECTION_ROW{detail::tlwh_mat(r.x1, r.y1, r.width, r.height), r.score, r.class_id, cv::Mat()});
    }
    sort_tracker& tracker = _impl->tracker;
    // Predict must run before update, so detections are matched against the predicted positions.
    tracker.predict();
    tracker.update(rows);

    std::vector<TrackTuple> out;
    for (const SortTrack& track : tracker.tracks) {
        if (!detail::is_reported(track, _impl->frame_counter)) continue;
        const auto tlwh = track.to_tlwh();
        out.push_back(detail::to_tuple(detail::track_record(tlwh.data(), track.class_id, 1.0f, track.track_id)));
    }
    // Incremented after the report, so is_reported sees this call's frame number.
    ++_impl->frame_counter;
    return out;
}

}  // namespace kova
