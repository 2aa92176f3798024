/*
 * A YOLOv5 post-processor for any number of output heads. It decodes with
 * decode_yolov5_heads_logit. One multiclass flag sets both the class count and class-separated
 * NMS, because there is no agnostic parameter. Default anchors are installed only for exactly
 * three heads; with any other count, reset_anchors must succeed before data is pushed.
 */
#include <spdlog/spdlog.h>

#include "internal/gil_release.h"
#include "kova/postprocess_async.h"
#include "kova/status.h"
#include "zodezud/async_forwarders.h"
#include "zodezud/async_multi_head.h"
#include "zodezud/async_single_output.h"

namespace kova {

class algo_yolov5_post_cpu_opt_async::algo_yolov5_post_cpu_opt_async_cc final : public detail::MultiHeadFrame {
public:
    algo_yolov5_post_cpu_opt_async_cc(const std::vector<std::vector<int>>& shapes, int network_w, int network_h,
                                      int max_queue_size, bool multiclass)
        : MultiHeadFrame(shapes,
                         {{}, max_queue_size, nullptr, true, multiclass, false,
                          multiclass ? class_count_of(shapes) : 0},
                         {class_count_of(shapes), multiclass, multiclass, network_w, network_h}),
          head_count_(shapes.size()) {
        // The built-in anchors fit only a three-head layout.
        if (head_count_ == 3) {
            set_anchors(detail::default_yolov5_anchors());
        } else {
            SPDLOG_INFO(
                "Using {} output heads. Users should set the anchor size (using reset_anchors function) before "
                "calling!!!.",
                head_count_);
        }
    }
    ~algo_yolov5_post_cpu_opt_async_cc() override { stop_worker(); }

    int reset_anchors(const detail::AnchorInput& input) {
        detail::GilRelease unlocked;
        // The anchors are cleared first, so a failed reset leaves none at all, unlike the
        // three-output class, which keeps the old ones.
        set_anchors({});
        detail::AnchorTable table;
        // The input must give one anchor list per head, matching the count fixed at construction.
        if (input.size() != head_count_ || !to_anchor_table(input, table)) {
            SPDLOG_ERROR("Error anchor size!");
            return detail::kPostShapeMismatch;
        }
        // Read before table is moved into set_anchors.
        const size_t per_head = table[0].size();
        set_anchors(std::move(table));
        SPDLOG_INFO("Reset Anchors, output head num:{}, anchor_num:{} .", head_count_, per_head);
        return 0;
    }

private:
    void decode_image(detail::BatchJob& batch, int j, std::vector<DeteObjRect>& out) override {
        detail::AnchorTable anchors;
        const std::vector<detail::HeadView> heads = image_heads(batch, j, anchors);
        const auto& thr = batch.images[static_cast<size_t>(j)].dete_threshold;
        detail::decode_yolov5_heads_logit(heads, anchors, options_, {thr.data(), static_cast<int>(thr.size())},
                                          out);
    }

    // Fixed from shapes.size() and used by reset_anchors to check the head count.
    const size_t head_count_;
};

algo_yolov5_post_cpu_opt_async::algo_yolov5_post_cpu_opt_async(const std::vector<std::vector<int>>& shape,
                                                               int network_w, int network_h, int max_queue_size,
                                                               bool use_multiclass_nms)
    : _impl(std::make_unique<algo_yolov5_post_cpu_opt_async_cc>(shape, network_w, network_h, max_queue_size,
                                                                use_multiclass_nms)) {}

int algo_yolov5_post_cpu_opt_async::reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new) {
    return _impl->reset_anchors(anchors_new);
}

KOVA_FORWARD_ASYNC_PUSH_HEADS(algo_yolov5_post_cpu_opt_async)
KOVA_FORWARD_ASYNC_RESULTS(algo_yolov5_post_cpu_opt_async)

}  // namespace kova
