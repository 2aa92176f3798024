#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "kova/export.h"
#include "kova/tensor_with_name.h"

namespace kova {

// One segmented object; copies share the mask's pixels.
struct KOVA_API YoloV8Box {
    float x1, y1, x2, y2;
    float score;
    int class_id;
    std::vector<float> mask_coeffs;  // the box's 32 coefficients
    std::vector<float> contour;      // longest outer contour of the mask: x0, y0, x1, y1, ...
    cv::Mat mask;                    // CV_8UC1, ost_h x ost_w: 255 inside the object
};

// Python form of one object: corners, score, class, contour, mask array.
using SegmentationTuple = std::tuple<int, int, int, int, float, int, std::vector<float>, pybind11::array>;

// YOLOv8 instance segmentation: boxes decoded and suppressed on the host, each
// survivor's mask computed on the device by a mask network (its own device
// handle and runtime), then cropped, resized, binarised and traced on the host.
class KOVA_API algo_yolov8_seg_post_tpu_opt {
public:
    // Loads the mask network; throws KovaRuntimeError when the device, the model or
    // the shapes do not fit together.
    algo_yolov8_seg_post_tpu_opt(const std::string& tqmodel_file, int dev_id, const std::vector<int>& detection_shape,
                                 const std::vector<int>& segmentation_shape, int network_h, int network_w);
    ~algo_yolov8_seg_post_tpu_opt();

    // Replaces `out` with the image's objects and returns 0; device failures and inputs
    // that do not fit throw KovaRuntimeError (`out` then unchanged).
    int process(TensorPTRWithName& detection_input, TensorPTRWithName& segmentation_input, int& ost_h, int& ost_w,
                std::vector<YoloV8Box>& out, float& dete_threshold, float& nms_threshold,
                bool input_keep_aspect_ratio, bool input_use_multiclass_nms);
    // Python forms; needs the interpreter lock (builds arrays).
    std::vector<SegmentationTuple> process(TensorPTRWithName& detection_input, TensorPTRWithName& segmentation_input,
                                           int& ost_h, int& ost_w, float& dete_threshold, float& nms_threshold,
                                           bool input_keep_aspect_ratio, bool input_use_multiclass_nms);
    // Each map gives its entry with the greatest name; throws KovaRuntimeError for an empty map.
    std::vector<SegmentationTuple> process(std::map<std::string, Tensor*>& detection_input,
                                           std::map<std::string, Tensor*>& segmentation_input, int& ost_h,
                                           int& ost_w, float& dete_threshold, float& nms_threshold,
                                           bool input_keep_aspect_ratio, bool input_use_multiclass_nms);

    class algo_yolov8_seg_post_tpu_opt_cc;

private:
    std::unique_ptr<algo_yolov8_seg_post_tpu_opt_cc> _impl;
};

// A new array copying an 8-bit matrix (CV_8UC1: [rows, cols]; CV_8UC3: [rows, cols, 3]);
// throws KovaTQImageError "not supported" for other types. Needs the interpreter lock.
KOVA_API pybind11::array cvmat_to_numpy(cv::Mat mat);

}  // namespace kova
