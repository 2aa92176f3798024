#include "kova/tensor.h"
#include "zodezud/deepsort_frame.h"

namespace kova::detail {

std::string feature_refusal(Tensor& tensor, int k) {
    if (!tensor.own_sys_data() && !tensor.own_dev_data()) return "a feature tensor owns no memory";
    if (tensor.dtype() != TQ_FLOAT32) return "a feature tensor is not float32";
    if (tensor.size() < k) return "a feature tensor holds fewer than k_feature_dim values";
    // Synchronising never creates host memory, so a tensor without it cannot be read.
    if (tensor.sys_data() == nullptr) return "a feature tensor has no host memory to read";
    return {};
}

// Host memory of a feature tensor as the DeepSORT controller reads it: owned host memory
// as it stands, owned device memory after a device-to-host copy. Every feature is checked
// before any is synchronised, so a refused frame touches none of them.
std::string gather_features(std::vector<Tensor>& features, size_t count, int k, cv::Mat& out) {
    std::string refusal = features_refusal(features, count, k);
    if (!refusal.empty()) return refusal;
    out.create(static_cast<int>(count), k, CV_32F);
    for (size_t i = 0; i < count; ++i) {
        Tensor& tensor = features[i];
        if (!tensor.own_sys_data()) tensor.sync_d2s();
        std::copy_n(static_cast<const float*>(tensor.sys_data()), k, out.ptr<float>(static_cast<int>(i)));
    }
    return {};
}

}  // namespace kova::detail

namespace kova {

int deepsort_tracker_controller::process(const std::vector<DeteObjRect>& detections, std::vector<Tensor>& features,
                                         std::vector<TrackObjRect>& out) {
    return detail::process_frame(*_impl, detections, features, out).empty() ? 0 : KOVA_TRACKER_FEATURE_REFUSED;
}

std::vector<TrackTuple> deepsort_tracker_controller::process(const std::vector<DetectionTuple>& detections,
                                                             std::vector<Tensor>& features) {
    return detail::process_tuples(*_impl, detections, features);
}

}  // namespace kova
