#pragma once

#include <pybind11/numpy.h>

#include <memory>
#include <tuple>
#include <vector>

#include "kova/detection.h"
#include "kova/export.h"
#include "kova/tensor_with_name.h"

namespace kova {

// The asynchronous post-processors: batches of network outputs are pushed with
// their per-image letterbox parameters, a worker thread decodes and suppresses
// them, and results come back one image at a time in push order, in original
// image pixels. Shared contract of the methods:
//   push_data: 0 queued (the post-processor then owns and deletes the tensors),
//     50001 queue full, 50004 list lengths or per-image values wrong, 50005 tensor
//     shape or threshold count wrong, 50006 no anchors; nothing is queued on failure.
//     Releases the interpreter lock itself.
//   push_npy: one image as a float32 array, copied into a tensor on device 0; as push_data.
//   get_result: waits for the oldest finished image: (records, channel_idx, image_idx);
//     empty with indices 0 once stopping; throws KovaRuntimeError when decoding it failed.
//   get_result_npy: the same with (x1, y1, x2, y2, class_id, score) tuples.
// Constructors throw KovaRuntimeError "invalid argument" for a shape of the wrong rank.

#define KOVA_ASYNC_POST_RESULTS                                                        \
    std::tuple<std::vector<DeteObjRect>, int, int> get_result();                       \
    std::tuple<std::vector<DetectionTuple>, int, int> get_result_npy();

// push_data with one output tensor and one threshold per image.
#define KOVA_ASYNC_POST_PUSH_SINGLE                                                                            \
    int push_data(std::vector<int> channel_idx, std::vector<int> image_idx, TensorPTRWithName input_data,      \
                  std::vector<float> dete_threshold, std::vector<float> nms_threshold, std::vector<int> ost_w, \
                  std::vector<int> ost_h, std::vector<std::vector<int>> padding_attr);

// Both push_data forms of a multi-head kind: thresholds per image as one value, or one per class.
#define KOVA_ASYNC_POST_PUSH_HEADS                                                                           \
    int push_data(std::vector<int> channel_idx, std::vector<int> image_idx,                                  \
                  std::vector<TensorPTRWithName> input_data, std::vector<float> dete_threshold,              \
                  std::vector<float> nms_threshold, std::vector<int> ost_w, std::vector<int> ost_h,          \
                  std::vector<std::vector<int>> padding_attr);                                               \
    int push_data(std::vector<int> channel_idx, std::vector<int> image_idx,                                  \
                  std::vector<TensorPTRWithName> input_data, std::vector<std::vector<float>> dete_threshold, \
                  std::vector<float> nms_threshold, std::vector<int> ost_w, std::vector<int> ost_h,          \
                  std::vector<std::vector<int>> padding_attr);

#define KOVA_ASYNC_POST_NPY                                                                                  \
    int push_npy(int channel_idx, int image_idx, pybind11::array_t<float> input_data, float dete_threshold,  \
                 float nms_threshold, int ost_w, int ost_h, int padding_left, int padding_top,               \
                 int padding_width, int padding_height);

// One decoded YOLOv5 output [batch, boxes, 5 + classes].
class KOVA_API algo_yolov5_post_1output {
public:
    algo_yolov5_post_1output(const std::vector<int>& shape, int network_w = 640, int network_h = 640,
                             int max_queue_size = 20, bool input_use_multiclass_nms = true, bool agnostic = false);
    ~algo_yolov5_post_1output();
    KOVA_ASYNC_POST_PUSH_SINGLE
    // Thresholds per image: one value, or one per class.
    int push_data(std::vector<int> channel_idx, std::vector<int> image_idx, TensorPTRWithName input_data,
                  std::vector<std::vector<float>> dete_threshold, std::vector<float> nms_threshold,
                  std::vector<int> ost_w, std::vector<int> ost_h, std::vector<std::vector<int>> padding_attr);
    KOVA_ASYNC_POST_NPY
    KOVA_ASYNC_POST_RESULTS
    class algo_yolov5_post_1output_cc;

private:
    std::unique_ptr<algo_yolov5_post_1output_cc> _impl;
};

// One YOLOv8 output, class-major [batch, 4 + classes, boxes].
class KOVA_API algo_yolov8_post_1output_async {
public:
    algo_yolov8_post_1output_async(const std::vector<int>& shape, int network_w = 640, int network_h = 640,
                                   int max_queue_size = 20, bool input_use_multiclass_nms = true,
                                   bool agnostic = false);
    ~algo_yolov8_post_1output_async();
    KOVA_ASYNC_POST_PUSH_SINGLE
    KOVA_ASYNC_POST_NPY
    KOVA_ASYNC_POST_RESULTS
    class algo_yolov8_post_1output_async_cc;

private:
    std::unique_ptr<algo_yolov8_post_1output_async_cc> _impl;
};

// One YOLOv8 output, box-major [batch, boxes, 4 + classes].
class KOVA_API algo_yolov8_post_cpu_opt_1output_async {
public:
    algo_yolov8_post_cpu_opt_1output_async(const std::vector<int>& shape, int network_w = 640, int network_h = 640,
                                           int max_queue_size = 20, bool input_use_multiclass_nms = true,
                                           bool agnostic = false);
    ~algo_yolov8_post_cpu_opt_1output_async();
    KOVA_ASYNC_POST_PUSH_SINGLE
    KOVA_ASYNC_POST_NPY
    KOVA_ASYNC_POST_RESULTS
    class algo_yolov8_post_cpu_opt_1output_async_cc;

private:
    std::unique_ptr<algo_yolov8_post_cpu_opt_1output_async_cc> _impl;
};

// Three raw YOLOv5 heads [batch, anchors, h, w, 5 + classes], pushed in any order.
class KOVA_API algo_yolov5_post_3output {
public:
    algo_yolov5_post_3output(const std::vector<std::vector<int>>& shape, int network_w = 640, int network_h = 640,
                             int max_queue_size = 20, bool input_use_multiclass_nms = true, bool agnostic = false);
    ~algo_yolov5_post_3output();
    // Replaces the anchor table (per head, per anchor, [w, h, ...]); 0, or 50005 for
    // an empty table, a head without anchors or an anchor with fewer than 2 values.
    int reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new);
    KOVA_ASYNC_POST_PUSH_HEADS
    KOVA_ASYNC_POST_RESULTS
    class algo_yolov5_post_3output_cc;

private:
    std::unique_ptr<algo_yolov5_post_3output_cc> _impl;
};

// Any number of raw YOLOv5 heads, filtered in logit space.
class KOVA_API algo_yolov5_post_cpu_opt_async {
public:
    algo_yolov5_post_cpu_opt_async(const std::vector<std::vector<int>>& shape, int network_w = 640,
                                   int network_h = 640, int max_queue_size = 20, bool use_multiclass_nms = true);
    ~algo_yolov5_post_cpu_opt_async();
    // Replaces the anchor table; 0, or 50005 (table then empty) for another head count
    // or a table the decoder cannot use.
    int reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new);
    KOVA_ASYNC_POST_PUSH_HEADS
    KOVA_ASYNC_POST_RESULTS
    class algo_yolov5_post_cpu_opt_async_cc;

private:
    std::unique_ptr<algo_yolov5_post_cpu_opt_async_cc> _impl;
};

// One YOLOX output [batch, boxes, 5 + classes] on the stride 8/16/32 grids.
class KOVA_API algo_yolox_post {
public:
    algo_yolox_post(const std::vector<int>& shape, int network_w = 640, int network_h = 640, int max_queue_size = 20);
    ~algo_yolox_post();
    KOVA_ASYNC_POST_PUSH_SINGLE
    KOVA_ASYNC_POST_NPY
    KOVA_ASYNC_POST_RESULTS
    class algo_yolox_post_cc;

private:
    std::unique_ptr<algo_yolox_post_cc> _impl;
};

#undef KOVA_ASYNC_POST_RESULTS
#undef KOVA_ASYNC_POST_NPY
#undef KOVA_ASYNC_POST_PUSH_HEADS
#undef KOVA_ASYNC_POST_PUSH_SINGLE

}  // namespace kova
