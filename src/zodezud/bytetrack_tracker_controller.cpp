/*
 * Adapts detections to a ByteTrack tracker held behind the pimpl. Each frame is turned into rows
 * of [x1, y1, width, height, score, class] for BYTETracker::update, and the returned tracks are
 * converted back into TrackObjRect records.
 */
#include "kova/tracker_controllers.h"

#include "bytetrack/BYTETracker.h"
#include "zodezud/track_conversions.h"

namespace kova {

class bytetrack_tracker_controller::bytetrack_tracker_controller_cc {
public:
    bytetrack_tracker_controller_cc(int frame_rate, int track_buffer) : tracker(frame_rate, track_buffer) {}

    BYTETracker tracker;
    std::vector<std::vector<float>> rows;  // reused across frames
};

bytetrack_tracker_controller::bytetrack_tracker_controller(int frame_rate, int track_buffer)
    : _impl(std::make_unique<bytetrack_tracker_controller_cc>(frame_rate, track_buffer)) {}

bytetrack_tracker_controller::~bytetrack_tracker_controller() = default;

int bytetrack_tracker_controller::process(const std::vector<DeteObjRect>& detections, std::vector<TrackObjRect>& out) {
    // Resizing the reused rows keeps the storage of their inner vectors between frames.
    auto& rows = _impl->rows;
    rows.resize(detections.size());
    for (size_t i = 0; i < detections.size(); ++i) {
        const DeteObjRect& d = detections[i];
        // The class keeps its sign.
        rows[i].assign({d.x1, d.y1, d.width, d.height, d.score, static_cast<float>(d.class_id)});
    }
    const std::vector<STrack> tracks = _impl->tracker.update(rows);
    out.clear();
    out.reserve(tracks.size());
    // Uses the tracker's own tlwh box, class, score and id, not those of the input detection.
    for (const STrack& t : tracks) out.push_back(detail::track_record(t.tlwh.data(), t.class_id, t.score, t.track_id));
    return 0;
}

std::vector<TrackTuple> bytetrack_tracker_controller::process(const std::vector<DetectionTuple>& detections) {
    std::vector<TrackObjRect> out;
    // The tuple overload goes through the record overload, so both feed one tracker state.
    process(detail::to_records(detections), out);
    return detail::to_tuples(out);
}

}  // namespace kova
