#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "deepsort/tracker.h"
#include "kova/detection.h"
#include "kova/status.h"
#include "kova/tracker_controllers.h"
#include "zodezud/track_conversions.h"

#include <spdlog/spdlog.h>

namespace kova {

class deepsort_tracker_controller::deepsort_tracker_controller_cc {
public:
    deepsort_tracker_controller_cc(float max_cosine_distance, int nn_budget, int k_feature_dim, float max_iou_distance,
                                   int max_age, int n_init)
        : k_feature_dim(k_feature_dim),
          deepsort(max_cosine_distance, nn_budget, k_feature_dim, max_iou_distance, max_age, n_init) {}

    // One tracker step with the frame's features (one row per detection), appending the reported tracks.
    void run(const std::vector<DeteObjRect>& detections, const cv::Mat& features, std::vector<TrackObjRect>& out);

    int k_feature_dim;
    int frame_counter = 1;
    tracker deepsort;
};

namespace detail {

// Why one feature cannot serve as a row of k values; "" when it can.
std::string feature_refusal(const std::vector<float>& row, int k);
std::string feature_refusal(Tensor& tensor, int k);

// Why a frame's features cannot serve its `count` detections; "" when they can.
template <typename Features>
std::string features_refusal(Features& features, size_t count, int k) {
    if (features.size() != count) return "The number of detected objects must be equal to the number of features!";
    for (auto& feature : features) {
        std::string refusal = feature_refusal(feature, k);
        if (!refusal.empty()) return refusal;
    }
    return {};
}

// Fill `out` (count x k, CV_32F) from the features; "" on success, else why they were refused.
std::string gather_features(const std::vector<std::vector<float>>& features, size_t count, int k, cv::Mat& out);
std::string gather_features(std::vector<Tensor>& features, size_t count, int k, cv::Mat& out);

// Runs one frame once its features are gathered, or refuses it before the tracker moves.
template <typename Features>
std::string process_frame(deepsort_tracker_controller::deepsort_tracker_controller_cc& impl,
                          const std::vector<DeteObjRect>& detections, Features& features,
                          std::vector<TrackObjRect>& out) {
    cv::Mat rows;
    std::string refusal = gather_features(features, detections.size(), impl.k_feature_dim, rows);
    if (!refusal.empty()) {
        SPDLOG_ERROR("deepsort frame refused: {}", refusal);
        return refusal;
    }
    impl.run(detections, rows, out);
    return {};
}

template <typename Features>
std::vector<TrackTuple> process_tuples(deepsort_tracker_controller::deepsort_tracker_controller_cc& impl,
                                       const std::vector<DetectionTuple>& detections, Features& features) {
    std::vector<TrackObjRect> out;
    const std::string refusal = process_frame(impl, to_records(detections), features, out);
    if (!refusal.empty()) throw KovaRuntimeError(refusal);
    return to_tuples(out);
}

}  // namespace detail
}  // namespace kova
