#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova/detection.h"
#include "kova/export.h"
#include "kova/tensor_with_name.h"

namespace kova {

// Synchronous YOLOv5 post-processing on the calling thread: raw heads
// [batch, anchors, h, w, 5 + classes] decoded with anchors and filtered in logit
// space, or one decoded output [batch, boxes, 5 + classes]. Results per image in
// original image pixels, in ascending score order.
class KOVA_API algo_yolov5_post_cpu_opt {
public:
    // Throws KovaRuntimeError "invalid argument" for shapes that disagree.
    algo_yolov5_post_cpu_opt(const std::vector<std::vector<int>>& shapes, int network_w = 640, int network_h = 640);
    ~algo_yolov5_post_cpu_opt();

    // Replaces the anchors (per head, per anchor, [w, h, ...]); 0, or 50005 with the
    // anchors unchanged for another head count or an unusable table. Releases the interpreter lock.
    int reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new);

    // Replaces `out` with one list per image; 0, 50005 (inputs or thresholds do not
    // fit; `out` then empty) or 50006 (no anchors). One threshold per image.
    int process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
                std::vector<std::vector<DeteObjRect>>& out, std::vector<float>& dete_threshold,
                std::vector<float>& nms_threshold, bool input_keep_aspect_ratio, bool input_use_multiclass_nms);
    // The same with a threshold list per image: one value, or one per class.
    int process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
                std::vector<std::vector<DeteObjRect>>& out, std::vector<std::vector<float>>& dete_threshold,
                std::vector<float>& nms_threshold, bool input_keep_aspect_ratio, bool input_use_multiclass_nms);

    // Python forms: tuples with truncated coordinates; an empty list on any failure.
    std::vector<std::vector<DetectionTuple>> process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w,
                                                     std::vector<int>& ost_h, std::vector<float>& dete_threshold,
                                                     std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
                                                     bool input_use_multiclass_nms);
    std::vector<std::vector<DetectionTuple>> process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w,
                                                     std::vector<int>& ost_h,
                                                     std::vector<std::vector<float>>& dete_threshold,
                                                     std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
                                                     bool input_use_multiclass_nms);
    // Named tensors (taken in ascending name order), borrowed from the caller.
    std::vector<std::vector<DetectionTuple>> process(std::map<std::string, Tensor*>& input, std::vector<int>& ost_w,
                                                     std::vector<int>& ost_h, std::vector<float>& dete_threshold,
                                                     std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
                                                     bool input_use_multiclass_nms);
    std::vector<std::vector<DetectionTuple>> process(std::map<std::string, Tensor*>& input, std::vector<int>& ost_w,
                                                     std::vector<int>& ost_h,
                                                     std::vector<std::vector<float>>& dete_threshold,
                                                     std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
                                                     bool input_use_multiclass_nms);

    class algo_yolov5_post_cpu_opt_cc;

private:
    std::unique_ptr<algo_yolov5_post_cpu_opt_cc> _impl;
};

}  // namespace kova
