/*
 * Base for kinds whose output is one tensor of a fixed [batch, boxes, features] shape. The
 * constructor validates that shape, check_batch accepts only an exact match, and image_data finds
 * an image's values by a fixed stride.
 */
#include "zodezud/async_single_output.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "kova/status.h"

namespace kova::detail {

// config_ is read below rather than config, because the argument has been moved into the base.
SingleOutputFrame::SingleOutputFrame(FrameConfig config, int min_features) : AsyncPostFrame(std::move(config)) {
    const std::vector<int>& shape = config_.shape;
    if (shape.size() != 3) {
        SPDLOG_ERROR("ERROR DIMS, 3 vs. {}!", shape.size());
        throw KovaRuntimeError("invalid argument");
    }
    if (shape[0] < 1 || shape[1] < 1 || shape[2] < min_features) {
        SPDLOG_ERROR("ERROR shape [{}]!", fmt::join(shape, ", "));
        throw KovaRuntimeError("invalid argument");
    }
    // Floats per image; e.g. [4, 8400, 84] gives 8400 * 84 = 705600.
    elements_per_image_ = static_cast<int64_t>(shape[1]) * shape[2];
}

int SingleOutputFrame::check_batch(const std::vector<Tensor*>& tensors, const PushArgs&) {
    // The batch dimension must match too, so a partly filled batch is rejected with
    // kPostShapeMismatch.
    if (tensors.size() != 1 || tensors[0]->shape() != config_.shape) {
        SPDLOG_ERROR("The shape of the pushed data is incorrect!");
        return kPostShapeMismatch;
    }
    return 0;
}

const float* SingleOutputFrame::image_data(const BatchJob& batch, int j) const {
    return static_cast<const float*>(batch.tensors[0]->sys_data()) + j * elements_per_image_;
}

PushArgs single_threshold_args(std::vector<int> channel_idx, std::vector<int> image_idx,
                               const std::vector<float>& dete_threshold, std::vector<float> nms_threshold,
                               std::vector<int> ost_w, std::vector<int> ost_h,
                               std::vector<std::vector<int>> padding_attr) {
    std::vector<std::vector<float>> lists;
    lists.reserve(dete_threshold.size());
    // Each threshold becomes a one-element list, e.g. {0.25, 0.4} becomes {{0.25}, {0.4}}; lengths
    // are not compared here.
    for (float t : dete_threshold) lists.push_back({t});
    return list_threshold_args(std::move(channel_idx), std::move(image_idx), std::move(lists),
                               std::move(nms_threshold), std::move(ost_w), std::move(ost_h),
                               std::move(padding_attr));
}

PushArgs list_threshold_args(std::vector<int> channel_idx, std::vector<int> image_idx,
                             std::vector<std::vector<float>> dete_threshold, std::vector<float> nms_threshold,
                             std::vector<int> ost_w, std::vector<int> ost_h,
                             std::vector<std::vector<int>> padding_attr) {
    // Aggregate initialisation follows the field order of PushArgs, so the arguments must stay in
    // that order.
    return PushArgs{std::move(channel_idx), std::move(image_idx), std::move(dete_threshold),
                    std::move(nms_threshold), std::move(ost_w), std::move(ost_h), std::move(padding_attr)};
}

}  // namespace kova::detail
