#pragma once

#include "zodezud/async_frame.h"

namespace kova::detail {

// The kinds that take one output tensor of exactly the constructor's 3-dimension shape.
class SingleOutputFrame : public AsyncPostFrame {
protected:
    // Throws KovaRuntimeError "invalid argument" unless the shape has 3 positive
    // dimensions and at least `min_features` values per box.
    SingleOutputFrame(FrameConfig config, int min_features);

    int check_batch(const std::vector<Tensor*>& tensors, const PushArgs& args) override;
    const float* image_data(const BatchJob& batch, int j) const;

    // Shape dimension i of the constructor's shape.
    int dim(int i) const { return config_.shape[static_cast<size_t>(i)]; }

private:
    int64_t elements_per_image_ = 0;
};

// One threshold per image, as the YOLOv8 and YOLOX kinds take it.
PushArgs single_threshold_args(std::vector<int> channel_idx, std::vector<int> image_idx,
                               const std::vector<float>& dete_threshold, std::vector<float> nms_threshold,
                               std::vector<int> ost_w, std::vector<int> ost_h,
                               std::vector<std::vector<int>> padding_attr);
// Per-image lists as given.
PushArgs list_threshold_args(std::vector<int> channel_idx, std::vector<int> image_idx,
                             std::vector<std::vector<float>> dete_threshold, std::vector<float> nms_threshold,
                             std::vector<int> ost_w, std::vector<int> ost_h,
                             std::vector<std::vector<int>> padding_attr);

}  // namespace kova::detail
