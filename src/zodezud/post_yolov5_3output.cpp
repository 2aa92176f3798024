/*
 * A YOLOv5 post-processor for exactly three output heads. Construction refuses any other head
 * count and installs the default anchors. reset_anchors replaces the anchors later, or keeps the
 * current ones when the input cannot be converted. For each image, decode_image gathers per-head
 * views and anchors through image_heads and decodes them with decode_yolov5_heads.
 */
#include <spdlog/spdlog.h>

#include "internal/gil_release.h"
#include "kova/postprocess_async.h"
#include "kova/status.h"
#include "zodezud/async_forwarders.h"
#include "zodezud/async_multi_head.h"
#include "zodezud/async_single_output.h"

namespace kova {

namespace {

detail::FrameConfig three_output_config(int max_queue_size, bool multiclass, bool agnostic, int class_count) {
    // The empty shape and null name leave those fields unset for the multi-head frame. The class
    // count is passed only in multiclass mode.
    return {{}, max_queue_size, nullptr, true, !agnostic, false, multiclass ? class_count : 0};
}

}  // namespace

class algo_yolov5_post_3output::algo_yolov5_post_3output_cc final : public detail::MultiHeadFrame {
public:
    algo_yolov5_post_3output_cc(const std::vector<std::vector<int>>& shapes, int network_w, int network_h,
                                int max_queue_size, bool multiclass, bool agnostic)
        : MultiHeadFrame(checked(shapes),
                         three_output_config(max_queue_size, multiclass, agnostic, class_count_of(shapes)),
                         {class_count_of(shapes), multiclass, !agnostic, network_w, network_h}) {
        // With these defaults set, decoding works without any call to reset_anchors.
        set_anchors(detail::default_yolov5_anchors());
    }
    ~algo_yolov5_post_3output_cc() override { stop_worker(); }

    int reset_anchors(const detail::AnchorInput& input) {
        detail::GilRelease unlocked;
        detail::AnchorTable table;
        // On failure the current anchors stay in place, because set_anchors is not called.
        if (!to_anchor_table(input, table)) {
            SPDLOG_ERROR("Error anchor size!");
            return detail::kPostShapeMismatch;
        }
        // Read before the move, since table is left in an unspecified state afterwards.
        const size_t per_head = table[0].size();
        set_anchors(std::move(table));
        SPDLOG_INFO("Reset Anchors, anchor_num:{} .", per_head);
        return 0;
    }

private:
    // Returns the same reference, so it can run inline in the base-class initializer.
    static const std::vector<std::vector<int>>& checked(const std::vector<std::vector<int>>& shapes) {
        if (shapes.size() != 3) {
            SPDLOG_ERROR("ERROR outputs num, 3 vs. {}!", shapes.size());
            throw KovaRuntimeError("invalid argument");
        }
        return shapes;
    }

    void decode_image(detail::BatchJob& batch, int j, std::vector<DeteObjRect>& out) override {
        detail::AnchorTable anchors;
        // anchors is filled along with the head views and then passed with them to the decoder.
        const std::vector<detail::HeadView> heads = image_heads(batch, j, anchors);
        const auto& thr = batch.images[static_cast<size_t>(j)].dete_threshold;
        detail::decode_yolov5_heads(heads, anchors, options_, {thr.data(), static_cast<int>(thr.size())}, out);
    }
};

algo_yolov5_post_3output::algo_yolov5_post_3output(const std::vector<std::vector<int>>& shape, int network_w,
                                                   int network_h, int max_queue_size, bool input_use_multiclass_nms,
                                                   bool agnostic)
    : _impl(std::make_unique<algo_yolov5_post_3output_cc>(shape, network_w, network_h, max_queue_size,
                                                          input_use_multiclass_nms, agnostic)) {}

int algo_yolov5_post_3output::reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new) {
    return _impl->reset_anchors(anchors_new);
}

KOVA_FORWARD_ASYNC_PUSH_HEADS(algo_yolov5_post_3output)
KOVA_FORWARD_ASYNC_RESULTS(algo_yolov5_post_3output)

}  // namespace kova
