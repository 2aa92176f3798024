/*
 * A YOLOv8 single-output post-processor. dim(1) holds 4 box values plus the class scores, and
 * dim(2) is the candidate count passed to decode_yolov8_class_major. Only the first detection
 * threshold of each image is used.
 */
#include <spdlog/spdlog.h>

#include "kova/postprocess_async.h"
#include "kova/status.h"
#include "zodezud/async_forwarders.h"
#include "zodezud/async_single_output.h"
#include "zodezud/decode_anchor_free.h"

namespace kova {

// agnostic is accepted and kept for callers, but classes are always separated in NMS.
class algo_yolov8_post_1output_async::algo_yolov8_post_1output_async_cc final : public detail::SingleOutputFrame {
public:
    algo_yolov8_post_1output_async_cc(const std::vector<int>& shape, int max_queue_size, bool multiclass)
        : SingleOutputFrame({shape, max_queue_size, "zodezud_yolov8_post_1out", false, true, false, 0}, 1),
          multiclass_(multiclass) {
        // At least 5 values are needed: dim(1) = 84 gives 80 classes, and dim(1) = 4 is refused.
        if (dim(1) - 4 < 1) {
            SPDLOG_ERROR("ERROR shape: no class scores!");
            throw KovaRuntimeError("invalid argument");
        }
    }
    ~algo_yolov8_post_1output_async_cc() override { stop_worker(); }

private:
    void decode_image(detail::BatchJob& batch, int j, std::vector<DeteObjRect>& out) override {
        // dete_threshold[0] is read directly, so each image needs at least one threshold.
        detail::decode_yolov8_class_major(image_data(batch, j), dim(2), dim(1) - 4, multiclass_,
                      batch.images[static_cast<size_t>(j)].dete_threshold[0], out);
    }

    const bool multiclass_;
};

// Network width, height and agnostic are left unnamed and are not used.
algo_yolov8_post_1output_async::algo_yolov8_post_1output_async(const std::vector<int>& shape, int, int, int max_queue_size, bool input_use_multiclass_nms, bool)
    : _impl(std::make_unique<algo_yolov8_post_1output_async_cc>(shape, max_queue_size, input_use_multiclass_nms)) {}

KOVA_FORWARD_ASYNC_PUSH_SINGLE(algo_yolov8_post_1output_async)
KOVA_FORWARD_ASYNC_NPY(algo_yolov8_post_1output_async)
KOVA_FORWARD_ASYNC_RESULTS(algo_yolov8_post_1output_async)

}  // namespace kova
