#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova/detection.h"
#include "kova/export.h"
#include "kova/tensor_with_name.h"

namespace kova {

// Default path of the kernel module (an identifier; nothing is loaded as code).
KOVA_API extern const char* const kDefaultKernelModule;

// Status codes of the kernel post-processors.
enum KernelPostStatus { KERNEL_POST_COUNT_MISMATCH = 60001, KERNEL_POST_SHAPE_MISMATCH = 60002, KERNEL_POST_BATCH_MISMATCH = 60003 };

// YOLOv5 heads [batch, anchors * (5 + classes), h, w] in device memory decoded and
// suppressed by a device kernel, one launch per image. Boxes in network input pixels.
class KOVA_API tpu_kernel_api_yolov5_detect_out {
public:
    // Opens the device and the kernel; throws KovaRuntimeError for bad shapes or a
    // module or function that cannot be found.
    tpu_kernel_api_yolov5_detect_out(int device_id, const std::vector<std::vector<int>>& shapes, int network_w = 640,
                                     int network_h = 640, std::string module_file = kDefaultKernelModule);
    ~tpu_kernel_api_yolov5_detect_out();
    // 0, or 60001 (anchors unchanged) for another head count, unequal anchor counts,
    // more than 64 pairs in all or anchors with fewer than 2 values.
    int reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new);
    // Replaces `out` with one list per image; 0, 60001/60002/60003 for inputs that do
    // not fit, or the device library's status when a launch, sync or copy fails.
    // With release_input the input tensors are deleted after success.
    int process(std::vector<TensorPTRWithName>& input, std::vector<std::vector<DeteObjRect>>& out,
                float dete_threshold, float nms_threshold, bool release_input = false);
    class tpu_kernel_api_yolov5_detect_out_cc;

private:
    std::unique_ptr<tpu_kernel_api_yolov5_detect_out_cc> _impl;
};

// Decoded YOLOv5 boxes [batch, boxes, 5 + classes] in device memory suppressed by a device kernel.
class KOVA_API tpu_kernel_api_yolov5_out_without_decode {
public:
    // Throws KovaRuntimeError for a shape without 3 dimensions or an unusable kernel.
    tpu_kernel_api_yolov5_out_without_decode(int device_id, const std::vector<int>& shapes, int network_w = 640,
                                             int network_h = 640, std::string module_file = kDefaultKernelModule);
    ~tpu_kernel_api_yolov5_out_without_decode();
    // Replaces `out` with one list per image; 0, 60002 for an input smaller than the
    // shape or without device memory, or the device library's status on a device failure.
    int process(TensorPTRWithName& input, std::vector<std::vector<DeteObjRect>>& out, float dete_threshold,
                float nms_threshold);
    class tpu_kernel_api_yolov5_out_without_decode_cc;

private:
    std::unique_ptr<tpu_kernel_api_yolov5_out_without_decode_cc> _impl;
};

// Peaks of OpenPose part heat maps [batch, network_c, height, width] found by a device kernel.
class KOVA_API tpu_kernel_api_openpose_part_nms {
public:
    // Throws KovaRuntimeError for network_c < 1 or an unusable kernel.
    tpu_kernel_api_openpose_part_nms(int device_id, int network_c, std::string module_file = kDefaultKernelModule);
    ~tpu_kernel_api_openpose_part_nms();
    // 0, or 60001 (unchanged) for c < 1.
    int reset_network_c(int network_c);
    // Per image: cumulative peak counts per channel, peak scores and flat peak indices.
    // 0, 60001/60002 for inputs that do not fit, or the device library's status.
    // The kernel overwrites the input's device memory with its peaks.
    int process(TensorPTRWithName& input, std::vector<int>& shape, std::vector<std::vector<int>>& num_result,
                std::vector<std::vector<float>>& score_out_result, std::vector<std::vector<int>>& coor_out_result,
                std::vector<float>& threshold, std::vector<int>& max_peak_num);
    class tpu_kernel_api_openpose_part_nms_cc;

private:
    std::unique_ptr<tpu_kernel_api_openpose_part_nms_cc> _impl;
};

}  // namespace kova
