/*
 * A YOLOv5 post-processor for a single output tensor. The public class forwards to
 * algo_yolov5_post_1output_cc, a SingleOutputFrame. Its decode_image override turns image j of a
 * batch into DeteObjRect records with decode_yolov5_rows, using the decode options fixed at
 * construction and that image's detection thresholds.
 */
#include "kova/postprocess_async.h"
#include "zodezud/async_forwarders.h"
#include "zodezud/async_single_output.h"
#include "zodezud/decode_yolov5.h"

namespace kova {

class algo_yolov5_post_1output::algo_yolov5_post_1output_cc final : public detail::SingleOutputFrame {
public:
    // Class count is the row width less 5: shape {1, 25200, 85} gives 80. The frame config takes
    // it only for multiclass with a 3-D shape, and 0 otherwise. agnostic is inverted before it is
    // passed on.
    algo_yolov5_post_1output_cc(const std::vector<int>& shape, int network_w, int network_h, int max_queue_size,
                                bool multiclass, bool agnostic)
        : SingleOutputFrame({shape, max_queue_size, "zodezud_yolov5_post_1out", false, !agnostic, false,
                             multiclass && shape.size() == 3 ? shape[2] - 5 : 0},
                            6),
          options_{dim(2) - 5, multiclass, !agnostic, network_w, network_h} {}
    // The worker is stopped here, while the derived object still exists, so no decode_image call
    // can reach a partly destroyed object.
    ~algo_yolov5_post_1output_cc() override { stop_worker(); }

private:
    void decode_image(detail::BatchJob& batch, int j, std::vector<DeteObjRect>& out) override {
        // The thresholds are passed as a pointer plus a count over this image's own vector.
        const auto& thr = batch.images[static_cast<size_t>(j)].dete_threshold;
        detail::decode_yolov5_rows(image_data(batch, j), dim(1), options_,
                                   {thr.data(), static_cast<int>(thr.size())}, out);
    }

    const detail::Yolov5Options options_;
};

algo_yolov5_post_1output::algo_yolov5_post_1output(const std::vector<int>& shape, int network_w, int network_h,
                                                   int max_queue_size, bool input_use_multiclass_nms, bool agnostic)
    : _impl(std::make_unique<algo_yolov5_post_1output_cc>(shape, network_w, network_h, max_queue_size,
                                                          input_use_multiclass_nms, agnostic)) {}

// Only the tensor's data pointer is passed on. The per-image vectors are moved into the threshold
// arguments.
int algo_yolov5_post_1output::push_data(std::vector<int> channel_idx, std::vector<int> image_idx,
                                        TensorPTRWithName input_data, std::vector<std::vector<float>> dete_threshold,
                                        std::vector<float> nms_threshold, std::vector<int> ost_w,
                                        std::vector<int> ost_h, std::vector<std::vector<int>> padding_attr) {
    return _impl->push({input_data.data},
                       detail::list_threshold_args(std::move(channel_idx), std::move(image_idx),
                                                   std::move(dete_threshold), std::move(nms_threshold),
                                                   std::move(ost_w), std::move(ost_h), std::move(padding_attr)));
}

KOVA_FORWARD_ASYNC_PUSH_SINGLE(algo_yolov5_post_1output)
KOVA_FORWARD_ASYNC_NPY(algo_yolov5_post_1output)
KOVA_FORWARD_ASYNC_RESULTS(algo_yolov5_post_1output)

}  // namespace kova
