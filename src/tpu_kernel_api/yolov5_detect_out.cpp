/*
 * Turns the output heads of a detection network into per-image box lists with a device kernel. The
 * constructor checks the head shapes and derives the class count, cell total and per-head stride.
 * It then allocates the device record and count tensors and fills a parameter block that lasts as
 * long as the object. reset_anchors may replace the anchor table between calls. process matches
 * each input tensor to a head by shape, runs the kernel once per batch image with that image's
 * head addresses, and reads the records back through read_kernel_records.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tpu_kernel_api.h"
#include "tpu_kernel_api/kernel_function.h"
#include "tpu_kernel_api/kernel_records.h"

namespace kova {

namespace {

// Upper bound on heads; the block's per-head arrays are indexed by head number.
constexpr int kMaxHeads = 8;
constexpr int kMaxAnchorPairs = 64;
// Passed to the kernel as block.limit, and also the smallest number of record rows allocated.
constexpr int kLimit = 200;
// Eighteen values copied as nine pairs, three for each of three heads at anchor_num 3, in the same
// layout reset_anchors writes.
constexpr float kDefaultAnchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

[[noreturn]] void invalid_shapes() { throw KovaRuntimeError("invalid argument"); }

}  // namespace

class tpu_kernel_api_yolov5_detect_out::tpu_kernel_api_yolov5_detect_out_cc {
public:
    // Each shape needs four dims with dim 1 equal to 3 × (classes + 5). Throws KovaRuntimeError
    // otherwise, and also for zero shapes or more than kMaxHeads.
    tpu_kernel_api_yolov5_detect_out_cc(int device_id, const std::vector<std::vector<int>>& shapes, int network_w,
                                        int network_h, const std::string& module_file)
        : device_id(device_id), network_w(network_w), network_h(network_h), shapes(shapes) {
        if (shapes.empty() || shapes.size() > kMaxHeads) {
            SPDLOG_ERROR("ERROR Shapes size: {}!", shapes.size());
            invalid_shapes();
        }
        std::memset(&block, 0, sizeof(block));
        block.anchor_num = 3;
        std::copy(std::begin(kDefaultAnchors), std::end(kDefaultAnchors), block.anchors);
        for (const auto& s : shapes) {
            if (s.size() != 4) {
                SPDLOG_ERROR("ERROR DIMS 4 vs. {}!", s.size());
                invalid_shapes();
            }
        }
        // Takes the class count from head 0: 255 channels give 255 / 3 − 5 = 80. Every head must
        // agree with it and it must be at least 1.
        block.class_num = shapes[0][1] / 3 - 5;
        for (const auto& s : shapes) {
            if (s[1] != 3 * (block.class_num + 5) || block.class_num < 1 || s[2] < 1 || s[3] < 1) {
                SPDLOG_ERROR("ERROR Shapes!");
                invalid_shapes();
            }
            // Sums cells times three anchors: heads of 80×80, 40×40 and 20×20 give 3 × 8400 =
            // 25200.
            total += 3 * s[2] * s[3];
        }
        kernel = std::make_unique<detail::KernelFunction>(device_id, module_file, "tpu_kernel_api_yolov5_detect_out");
        // Allocates one row of seven floats per possible record, never fewer than kLimit rows.
        records = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{std::max(total, kLimit), 7},
                                           TQ_FLOAT32, true, true);
        count = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{1, 1}, TQ_INT32, true, true);
        block.output_addr = detail::device_address(*records);
        block.count_addr = detail::device_address(*count);
        block.head_num = static_cast<int32_t>(shapes.size());
        // Set to one image per run, because process loops over the batch itself.
        block.batch_num = 1;
        for (size_t k = 0; k < shapes.size(); ++k) {
            block.head_hw[k][0] = shapes[k][2];
            block.head_hw[k][1] = shapes[k][3];
            // Divides as integers before the cast: network_h 640 over a dim 2 of 80 gives 8.
            block.strides[k] = static_cast<float>(network_h / shapes[k][2]);
        }
        block.limit = kLimit;
        block.flag = 1;
    }

    // Needs exactly head_num heads, each with anchor_num entries of at least two values; only the
    // first two values are used. On failure the table is left as it was.
    int reset_anchors(const std::vector<std::vector<std::vector<int>>>& anchors) {
        // The heads' channels fix the anchors per head; the block holds 64 pairs.
        bool usable = static_cast<int>(anchors.size()) == block.head_num;
        for (const auto& head : anchors) {
            usable = usable && static_cast<int>(head.size()) == block.anchor_num;
            for (const auto& a : head) usable = usable && a.size() >= 2;
        }
        if (!usable || block.head_num * block.anchor_num > kMaxAnchorPairs) {
            SPDLOG_ERROR("Error anchor size!");
            return KERNEL_POST_COUNT_MISMATCH;
        }
        // Clears any slot an earlier, larger table may have set.
        std::fill(std::begin(block.anchors), std::end(block.anchors), 0.0f);
        for (size_t i = 0; i < anchors.size(); ++i) {
            for (size_t n = 0; n < anchors[i].size(); ++n) {
                // Head i, anchor n goes to pair i × anchor_num + n, so head 1, anchor 2 is pair 5
                // in slots 10 and 11.
                const size_t pair = i * static_cast<size_t>(block.anchor_num) + n;
                block.anchors[2 * pair] = static_cast<float>(anchors[i][n][0]);
                block.anchors[2 * pair + 1] = static_cast<float>(anchors[i][n][1]);
            }
        }
        return 0;
    }

    // Returns 0, a KERNEL_POST_* status or the kernel's status. out is cleared only after the
    // input count check passes, and it is filled only when every image succeeds. Inputs are
    // released only on success.
    int process(std::vector<TensorPTRWithName>& input, std::vector<std::vector<DeteObjRect>>& out,
                float dete_threshold, float nms_threshold, bool release_input) {
        if (static_cast<int>(input.size()) != block.head_num) {
            SPDLOG_ERROR("Input Tensor count Mismatch!");
            return KERNEL_POST_COUNT_MISMATCH;
        }
        out.clear();
        std::vector<Tensor*> slots(shapes.size(), nullptr);
        std::vector<uint64_t> strides(shapes.size(), 0);
        int batch = 0;
        for (const TensorPTRWithName& named : input) {
            const Tensor* t = named.data;
            if (t == nullptr || t->shape().size() != 4 || !t->is_dev_data_valid() || t->dtype() != TQ_FLOAT32) {
                SPDLOG_ERROR("Input Tensor shape Mismatch!");
                return KERNEL_POST_SHAPE_MISMATCH;
            }
            // The first tensor sets the batch size and every later tensor must match it.
            if (batch == 0) batch = t->shape()[0];
            if (t->shape()[0] != batch || batch < 1) {
                SPDLOG_ERROR("Input Batch Size Mismatch!");
                return KERNEL_POST_BATCH_MISMATCH;
            }
            // Bytes per image, taken from the device allocation rather than from the shape.
            const uint64_t stride = tq_mem_get_device_size(t->dev_data()) / static_cast<unsigned>(batch);
            size_t k = 0;
            // Each tensor takes the first free head whose dims 1 to 3 equal its own. Inputs may
            // therefore come in any order, and heads with the same shape are filled in input
            // order.
            while (k < shapes.size() &&
                   (slots[k] != nullptr || !std::equal(shapes[k].begin() + 1, shapes[k].end(), t->shape().begin() + 1)))
                ++k;
            // Bytes per image must hold the head's C × H × W floats: 255 × 80 × 80 × 4 = 6528000.
            if (k == shapes.size() ||
                stride < static_cast<uint64_t>(shapes[k][1]) * shapes[k][2] * shapes[k][3] * sizeof(float)) {
                SPDLOG_ERROR("Input Tensor shape Mismatch!");
                return KERNEL_POST_SHAPE_MISMATCH;
            }
            slots[k] = named.data;
            strides[k] = stride;
        }
        std::vector<std::vector<DeteObjRect>> lists;
        for (int j = 0; j < batch; ++j) {
            for (size_t k = 0; k < slots.size(); ++k)
                block.input_addr[k] = detail::device_address(*slots[k]) + static_cast<uint64_t>(j) * strides[k];
            block.nms_threshold = nms_threshold;
            block.conf_threshold = dete_threshold;
            if (int ret = kernel->run(&block, sizeof(block))) return ret;
            // Every run writes into the same record and count tensors, so each image's records are
            // read before the next run.
            lists.push_back(detail::read_kernel_records(*records, *count));
        }
        out = std::move(lists);
        if (release_input)
            for (TensorPTRWithName& named : input) ReleaseTensorPtr(named);
        return 0;
    }

    int device_id;
    int network_w;
    int network_h;
    int batch_size = 1;
    // Sum of 3 × H × W over the heads; it sets the size of the record tensor.
    int total = 0;
    // Kept so process can match input tensors to heads.
    std::vector<std::vector<int>> shapes;
    // Filled once in the constructor; process rewrites only the input addresses and thresholds.
    tpu_kernel_yolov5_detect_out_params_t block;
    std::unique_ptr<detail::KernelFunction> kernel;
    std::unique_ptr<Tensor> records;
    std::unique_ptr<Tensor> count;
};

// Throws from the implementation on invalid head shapes.
tpu_kernel_api_yolov5_detect_out::tpu_kernel_api_yolov5_detect_out(int device_id,
                                                                   const std::vector<std::vector<int>>& shapes,
                                                                   int network_w, int network_h,
                                                                   std::string module_file)
    : _impl(std::make_unique<tpu_kernel_api_yolov5_detect_out_cc>(device_id, shapes, network_w, network_h,
                                                                  module_file)) {}

// Defined here, where the implementation class is complete, so the unique_ptr can delete it.
tpu_kernel_api_yolov5_detect_out::~tpu_kernel_api_yolov5_detect_out() = default;

int tpu_kernel_api_yolov5_detect_out::reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new) {
    return _impl->reset_anchors(anchors_new);
}

int tpu_kernel_api_yolov5_detect_out::process(std::vector<TensorPTRWithName>& input,
                                              std::vector<std::vector<DeteObjRect>>& out, float dete_threshold,
                                              float nms_threshold, bool release_input) {
    return _impl->process(input, out, dete_threshold, nms_threshold, release_input);
}

}  // namespace kova
