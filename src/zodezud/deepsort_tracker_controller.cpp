/*
 * Runs one DeepSORT step per frame. Each detection is paired with its row of a count x k feature
 * matrix, the tracker is advanced with predict and then update, and the tracks that is_reported
 * accepts for the current frame counter are appended to the output. Float-row features are checked
 * and copied into that matrix before the tracker moves. A refused frame therefore leaves the
 * tracker and its counter unchanged, and it yields KOVA_TRACKER_FEATURE_REFUSED, or an exception
 * in the tuple form.
 */
#include <spdlog/spdlog.h>

#include "zodezud/deepsort_frame.h"
#include "zodezud/track_conversions.h"

namespace kova {

// Row i of `features` belongs to detection i. process_frame only calls this after gather_features
// has produced exactly detections.size() rows of k_feature_dim floats.
void deepsort_tracker_controller::deepsort_tracker_controller_cc::run(const std::vector<DeteObjRect>& detections,
                                                                      const cv::Mat& features,
                                                                      std::vector<TrackObjRect>& out) {
    std::vector<DETECTION_ROW> rows;
    rows.reserve(detections.size());
    for (size_t i = 0; i < detections.size(); ++i) {
        const DeteObjRect& d = detections[i];
        rows.push_back(DETECTION_ROW{detail::tlwh_mat(d.x1, d.y1, d.width, d.height), d.score, d.class_id,
                                     features.row(static_cast<int>(i))});
    }
    // Existing tracks are predicted forward before update matches them against this frame's rows.
    deepsort.predict();
    deepsort.update(rows);
    for (const Track& track : deepsort.tracks) {
        // frame_counter starts at 1, so the first frame is judged with counter 1.
        if (!detail::is_reported(track, frame_counter)) continue;
        const auto tlwh = track.to_tlwh();
        // Every reported track carries a score of 1.0, not the score of the detection it matched.
        out.push_back(detail::track_record(tlwh.data(), track.class_id, 1.0f, track.track_id));
    }
    // Only frames that reach run advance the counter; refused frames never get here.
    ++frame_counter;
}

namespace detail {

std::string feature_refusal(const std::vector<float>& row, int k) {
    // Longer rows are accepted; only their first k values are copied in gather_features.
    if (row.size() < static_cast<size_t>(k)) return "a feature row holds fewer than k_feature_dim values";
    return {};
}

std::string gather_features(const std::vector<std::vector<float>>& features, size_t count, int k, cv::Mat& out) {
    std::string refusal = features_refusal(features, count, k);
    if (!refusal.empty()) return refusal;
    out.create(static_cast<int>(count), k, CV_32F);
    // Every row was checked to hold at least k values, so copy_n never reads past a row's end.
    for (size_t i = 0; i < count; ++i) std::copy_n(features[i].data(), k, out.ptr<float>(static_cast<int>(i)));
    return {};
}

}  // namespace detail

deepsort_tracker_controller::deepsort_tracker_controller(float max_cosine_distance, int nn_budget, int k_feature_dim,
                                                         float max_iou_distance, int max_age, int n_init)
    : _impl(std::make_unique<deepsort_tracker_controller_cc>(max_cosine_distance, nn_budget, k_feature_dim,
                                                             max_iou_distance, max_age, n_init)) {}

deepsort_tracker_controller::~deepsort_tracker_controller() = default;

int deepsort_tracker_controller::process(const std::vector<DeteObjRect>& detections,
                                         std::vector<std::vector<float>>& features, std::vector<TrackObjRect>& out) {
    // Returns 0 when the frame ran. On refusal, `out` gets nothing appended and the tracker is
    // untouched.
    return detail::process_frame(*_impl, detections, features, out).empty() ? 0 : KOVA_TRACKER_FEATURE_REFUSED;
}

std::vector<TrackTuple> deepsort_tracker_controller::process(const std::vector<DetectionTuple>& detections,
                                                             std::vector<std::vector<float>>& features) {
    // A refused frame throws KovaRuntimeError carrying the refusal text.
    return detail::process_tuples(*_impl, detections, features);
}

}  // namespace kova
