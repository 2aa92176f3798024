/*
 * Post-processes YOLOv8 segmentation output. Detections are decoded on the host from a
 * channel-major tensor, suppressed and mapped back to the original picture. Their masks then come
 * from a device model that takes blocks of 32-value coefficient rows plus the prototype tensor.
 * The constructor acquires the device and runtime, loads the model and checks its shapes against
 * the declared detection and segmentation shapes. Each process call uploads the prototypes once
 * and runs the model per block of up to mask_rows boxes. Each mask is then cropped, resized and
 * thresholded before its longest outer contour is traced, and errors are reported by throwing.
 */
#include "kova/yolov8_seg_post.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "internal/refusal_text.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "tq/tqrt.h"
#include "zodezud/decode_common.h"
#include "internal/int_rounding.h"
#include "zodezud/map_back.h"
#include "zodezud/sync_post_common.h"

namespace kova {

namespace {

// Both the model's prototype count and the coefficient channels at the end of each detection must
// equal this value.
constexpr int kMaskCount = 32;

// Logs and throws the same text, so the reason reaches both the log and the caller.
[[noreturn]] void fail(const std::string& text) {
    SPDLOG_ERROR("{}", text);
    throw KovaRuntimeError(text);
}

// Frees device memory that the runtime allocated for a tensor, on every path.
class DeviceTensor {
public:
    // Starts zeroed, so the destructor frees nothing if no allocation ever filled the tensor.
    DeviceTensor(tq_handle_t handle) : handle_(handle) { tensor_ = tq_tensor_t{}; }
    ~DeviceTensor() {
        // A zero device address marks a tensor with nothing to free.
        if (tq_mem_get_device_addr(tensor_.device_mem) != 0) tq_free_device(handle_, tensor_.device_mem);
    }
    DeviceTensor(const DeviceTensor&) = delete;
    DeviceTensor& operator=(const DeviceTensor&) = delete;
    // The source is zeroed, so only one owner frees the memory. The vector of outputs in
    // getmask_tpu needs this move when it grows, because copying is deleted.
    DeviceTensor(DeviceTensor&& other) noexcept : handle_(other.handle_), tensor_(other.tensor_) {
        other.tensor_ = tq_tensor_t{};
    }
    // Callers fill the tensor through this reference; whatever it holds at destruction is freed.
    tq_tensor_t& get() { return tensor_; }

private:
    tq_handle_t handle_;
    tq_tensor_t tensor_;
};

// Throws for null, non-host, non-float32 or too-short tensors. Example: 80 classes and 8400 boxes
// need at least 116 x 8400 = 974400 detection values.
const Tensor& checked_tensor(const TensorPTRWithName& named, int64_t min_elements, const char* what) {
    const Tensor* t = named.data;
    if (t == nullptr || t->sys_data() == nullptr || t->dtype() != TQ_FLOAT32 || t->size() < min_elements)
        fail(std::string("The ") + what + " tensor must be float32 in host memory with at least " +
             std::to_string(min_elements) + " values");
    return *t;
}

}  // namespace

class algo_yolov8_seg_post_tpu_opt::algo_yolov8_seg_post_tpu_opt_cc {
public:
    struct Paras {
        int crop_x, crop_y, crop_w, crop_h, ost_w, ost_h;
    };

    // Only network 0 and stage 0 are used. The model's first input fixes mask_rows, the most boxes
    // one launch takes. Its second input fixes the prototype grid mask_h x mask_w.
    algo_yolov8_seg_post_tpu_opt_cc(const std::string& tqmodel_file, int dev_id, const std::vector<int>& detection_shape,
                                    const std::vector<int>& segmentation_shape, int network_h, int network_w)
        : network_h(network_h), network_w(network_w) {
        tq_handle_t requested = nullptr;
        if (tq_dev_request(&requested, dev_id) != 0) fail("tq_dev_request error");
        device_owner.reset(requested);
        handle = requested;
        runtime_owner.reset(tqrt_create(handle));
        runtime = runtime_owner.get();
        // With no runtime there is no load error to read, so the reason is left empty.
        if (runtime == nullptr || !tqrt_load_tqmodel(runtime, tqmodel_file.c_str())) {
            SPDLOG_ERROR("load getmask tqmodel {} failed", tqmodel_file);
            throw KovaRuntimeError(
                detail::with_reason("load getmask tqmodel failed", runtime != nullptr ? tqrt_last_load_error() : ""));
        }
        const int networks = tqrt_get_network_number(runtime);
        if (networks > 1)
            SPDLOG_INFO("This tqmodel have {} networks, and this program will only take network 0", networks);
        const char** names = nullptr;
        tqrt_get_network_names(runtime, &names);
        // The names array is released with std::free after copying. A null array leaves
        // network_names empty and fails just below.
        for (int i = 0; names != nullptr && i < networks; ++i) network_names.emplace_back(names[i]);
        std::free(names);
        if (network_names.empty() || (net_info = tqrt_get_network_info(runtime, network_names[0].c_str())) == nullptr)
            fail("load getmask tqmodel failed");
        if (net_info->stage_count > 1)
            SPDLOG_INFO("This tqmodel have {}  stages, and this program will only take stage 0", net_info->stage_count);
        if (net_info->input_count < 2 || net_info->output_count < 1 || net_info->stage_count < 1 ||
            net_info->input_types[0] != TQ_FLOAT32 || net_info->output_types[0] != TQ_FLOAT32)
            fail("The getmask tqmodel must take float32 coefficients and prototypes and give float32 masks");
        const tq_tensor_shape_t& coeffs = net_info->stages[0].input_shapes[0];
        const tq_tensor_shape_t& protos = net_info->stages[0].input_shapes[1];
        if (coeffs.dim_count != 3 || protos.dim_count != 4)
            fail("The getmask tqmodel must take coefficients [1, rows, 32] and prototypes [1, 32, h, w]");
        mask_h = protos.dims[2];
        mask_w = protos.dims[3];
        if (protos.dims[1] != coeffs.dims[2]) fail("The number of prototype mask does not match the mask coefficients");
        mask_rows = coeffs.dims[1];
        mask_num = protos.dims[1];
        if (mask_num != kMaskCount) fail("The number of prototype mask supports only 32 now");
        // Each box needs at least 4 box values, 1 class and 32 coefficients, so class_num is
        // channels minus 36. Example: [1, 116, 8400] gives 80 classes and 8400 boxes.
        if (detection_shape.size() != 3 || detection_shape[1] < 4 + 1 + kMaskCount || detection_shape[2] < 1)
            fail("The detection_shape must be [1, 4 + classes + 32, boxes]");
        detection_channels = detection_shape[1];
        class_num = detection_shape[1] - 36;
        box_num = detection_shape[2];
        // The declared prototype shape must equal the model's, so the size check in checked_tensor
        // covers the bytes that process uploads.
        if (segmentation_shape.size() != 4 || segmentation_shape[1] != kMaskCount || segmentation_shape[2] != mask_h ||
            segmentation_shape[3] != mask_w)
            fail("The shape of prototype mask of getmask tqmodel does not match the segmentation_shape of the actual "
                 "input");
    }

    // Returns 0 on success; every failure throws.
    int process(const Tensor& detection, const Tensor& prototypes, int ost_h, int ost_w, std::vector<YoloV8Box>& out,
                float dete_threshold, float nms_threshold, bool keep_aspect, bool multiclass) {
        if (ost_w < 1 || ost_h < 1) fail("The original image size must be positive");
        // Uploaded once per call and shared by every mask launch.
        DeviceTensor proto(handle);
        if (!tqrt_tensor(&proto.get(), runtime, net_info->input_types[1], net_info->stages[0].input_shapes[1]))
            fail("tqrt_tensor error");
        if (tq_memcpy_s2d_partial(handle, proto.get().device_mem, prototypes.sys_data(),
                                  static_cast<unsigned>(tqrt_tensor_bytesize(&proto.get()))) != 0)
            fail("tq_memcpy_s2d_partial error");

        // With halve_after_scale true, the pad is (n - ost * r) * 0.5, truncated.
        const detail::Scaling sc = detail::letterbox_scaling(ost_w, ost_h, network_w, network_h, keep_aspect, true);
        std::vector<YoloV8Box> boxes = candidates(static_cast<const float*>(detection.sys_data()), dete_threshold,
                                                  multiclass);
        // Uses corner areas and no epsilon. The list stays ascending, so erasing from the front
        // keeps the max_det highest scores. Example: 450 survivors lose their 150 lowest.
        detail::nms_ascending(boxes, nms_threshold, 0.0f, true);
        if (boxes.size() > static_cast<size_t>(max_det)) boxes.erase(boxes.begin(), boxes.end() - max_det);
        std::vector<YoloV8Box> kept;
        const detail::BackScale back = detail::back_scale(sc, ost_w, ost_h);
        for (YoloV8Box& b : boxes) {
            // A box must be more than one pixel wide and tall after mapping, otherwise it is
            // dropped before any mask work.
            detail::map_back(b, back, detail::MapBackForm::centred, detail::class_offset(b.class_id));
            if (b.x2 > b.x1 + 1 && b.y2 > b.y1 + 1) kept.push_back(std::move(b));
        }
        Paras paras;
        // The letterbox band is converted to mask cells and cropped from both sides; the clamps
        // keep at least one cell. Example: network 640x640, pad_y 140 and a 160x160 mask give
        // crop_y = floor(140 / 640 x 160) = 35 and crop_h = 160 - 70 = 90, with crop_x 0 and
        // crop_w 160.
        paras.crop_x = static_cast<int>(std::floor(static_cast<float>(sc.pad_x) / network_w * mask_w));
        paras.crop_y = static_cast<int>(std::floor(static_cast<float>(sc.pad_y) / network_h * mask_h));
        paras.crop_x = std::clamp(paras.crop_x, 0, mask_w - 1);
        paras.crop_y = std::clamp(paras.crop_y, 0, mask_h - 1);
        paras.crop_w = std::max(1, mask_w - 2 * paras.crop_x);
        paras.crop_h = std::max(1, mask_h - 2 * paras.crop_y);
        paras.ost_w = ost_w;
        paras.ost_h = ost_h;
        std::vector<YoloV8Box> result;
        // Blocks of at most mask_rows boxes each; result keeps the ascending score order.
        for (size_t start = 0; start < kept.size(); start += static_cast<size_t>(mask_rows))
            getmask_tpu(kept, start, proto.get(), paras, result);
        out = std::move(result);
        return 0;
    }

private:
    // det is channel-major: channel c of box i sits at det[c * n + i]. Channels 0 to 3 hold centre
    // x, centre y, width and height, then come class_num scores, then the 32 coefficients in the
    // last channels. A score equal to the threshold passes. Multiclass emits one box per passing
    // class, each with its own coefficient copy. Otherwise the class that
    // first_positive_max_strided returns, stepping by n, is tested.
    std::vector<YoloV8Box> candidates(const float* det, float threshold, bool multiclass) const {
        std::vector<YoloV8Box> boxes;
        const int64_t n = box_num;
        auto add = [&](int64_t i, int c, float s) {
            // The offset moves x1 and y1, and through them x2 and y2; process hands the same
            // offset to map_back.
            const float off = detail::class_offset(c);
            const float cx = det[i], cy = det[n + i], w = det[2 * n + i], h = det[3 * n + i];
            YoloV8Box b;
            b.x1 = cx - 0.5f * w + off;
            b.y1 = cy - 0.5f * h + off;
            b.x2 = b.x1 + w;
            b.y2 = b.y1 + h;
            b.score = s;
            b.class_id = c;
            b.mask_coeffs.resize(kMaskCount);
            for (int k = 0; k < kMaskCount; ++k) b.mask_coeffs[k] = det[(detection_channels - kMaskCount + k) * n + i];
            boxes.push_back(std::move(b));
        };
        for (int64_t i = 0; i < n; ++i) {
            const float* scores = det + 4 * n + i;
            if (multiclass) {
                for (int c = 0; c < class_num; ++c)
                    if (scores[c * n] >= threshold) add(i, c, scores[c * n]);
            } else {
                float best;
                const int c = detail::first_positive_max_strided(scores, class_num, n, best);
                if (best >= threshold) add(i, c, best);
            }
        }
        return boxes;
    }

    // The coefficient tensor for this launch is shaped [1, count, 32], where count is the boxes
    // left from start capped at mask_rows. The last block may therefore be smaller than the
    // model's maximum.
    void getmask_tpu(const std::vector<YoloV8Box>& boxes, size_t start, const tq_tensor_t& proto, const Paras& paras,
                     std::vector<YoloV8Box>& result) {
        const int count = static_cast<int>(std::min(boxes.size() - start, static_cast<size_t>(mask_rows)));
        tq_tensor_shape_t shape{};
        shape.dim_count = 3;
        shape.dims[0] = 1;
        shape.dims[1] = count;
        shape.dims[2] = kMaskCount;
        DeviceTensor coeffs(handle);
        if (!tqrt_tensor(&coeffs.get(), runtime, net_info->input_types[0], shape)) fail("tqrt_tensor error");
        // The rows go to the device in one copy rather than one per box.
        std::vector<float> rows(static_cast<size_t>(count) * kMaskCount);
        for (int j = 0; j < count; ++j) {
            const float* row = boxes[start + j].mask_coeffs.data();
            std::copy_n(row, kMaskCount, rows.data() + static_cast<size_t>(j) * kMaskCount);
        }
        if (tq_memcpy_s2d_partial_offset(handle, coeffs.get().device_mem, rows.data(),
                                         static_cast<unsigned>(rows.size() * sizeof(float)), 0) != 0)
            fail("tq_memcpy_s2d_partial_offset");
        // The prototype tensor is passed by value, but only the DeviceTensor in process frees it.
        const tq_tensor_t inputs[2] = {coeffs.get(), proto};
        std::vector<tq_tensor_t> raw_outputs(static_cast<size_t>(net_info->output_count), tq_tensor_t{});
        if (!tqrt_launch_tensor(runtime, network_names[0].c_str(), inputs, 2, raw_outputs.data(),
                                net_info->output_count))
            fail("tqrt_launch_tensor error");
        // Each output is wrapped at once, so a throw below still frees it.
        std::vector<DeviceTensor> outputs;
        for (const tq_tensor_t& t : raw_outputs) {
            outputs.emplace_back(handle);
            outputs.back().get() = t;
        }
        // Waits for the launch to finish before the masks are read back.
        if (tq_thread_sync(handle) != 0) fail("tq_thread_sync error");

        const size_t plane = static_cast<size_t>(mask_h) * mask_w;
        std::vector<float> masks(static_cast<size_t>(count) * plane);
        const uint64_t bytes = tqrt_tensor_bytesize(&outputs[0].get());
        // The output must hold exactly count planes of mask_h x mask_w floats.
        if (bytes != masks.size() * sizeof(float) ||
            tq_memcpy_d2s_partial(handle, masks.data(), outputs[0].get().device_mem, static_cast<unsigned>(bytes)) != 0)
            fail("tq_memcpy_d2s_partial error");

        // Each mask plane is viewed in place and cropped to the picture's area in the grid. It is
        // then resized to the original size with linear interpolation and limited to the box,
        // truncated to integers and clipped to the picture.
        const cv::Rect crop(paras.crop_x, paras.crop_y, std::min(paras.crop_w, mask_w - paras.crop_x),
                            std::min(paras.crop_h, mask_h - paras.crop_y));
        const cv::Rect image(0, 0, paras.ost_w, paras.ost_h);
        for (int j = 0; j < count; ++j) {
            YoloV8Box box = boxes[start + j];
            const cv::Mat m(mask_h, mask_w, CV_32FC1, masks.data() + static_cast<size_t>(j) * plane);
            cv::Mat resized;
            cv::resize(m(crop), resized, cv::Size(paras.ost_w, paras.ost_h), 0, 0, cv::INTER_LINEAR);
            const cv::Rect rect(detail::trunc_to_int(box.x1), detail::trunc_to_int(box.y1),
                                detail::trunc_to_int(box.x2 - box.x1), detail::trunc_to_int(box.y2 - box.y1));
            box.mask = crop_mask(resized, rect & image);
            box.contour = mask_to_contour(box.mask);
            result.push_back(std::move(box));
        }
    }

    // Thresholds the resized mask in place at 0.5 to 0 or 255, converts it to 8 bits and zeroes
    // every pixel outside rect.
    static cv::Mat crop_mask(cv::Mat& mask, const cv::Rect& rect) {
        cv::threshold(mask, mask, 0.5, 255, cv::THRESH_BINARY);
        cv::Mat binary;
        mask.convertTo(binary, CV_8UC1);
        cv::Mat out = cv::Mat::zeros(binary.size(), CV_8UC1);
        binary(rect).copyTo(out(rect));
        return out;
    }

    // Takes outer contours only and keeps every boundary point. The contour with the most points
    // is flattened to x, y pairs, and an empty mask gives an empty list.
    static std::vector<float> mask_to_contour(const cv::Mat& mask) {
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        std::vector<float> flat;
        if (contours.empty()) return flat;
        const auto longest = std::max_element(contours.begin(), contours.end(),
                                              [](const auto& a, const auto& b) { return a.size() < b.size(); });
        flat.reserve(longest->size() * 2);
        for (const cv::Point& p : *longest) {
            flat.push_back(static_cast<float>(p.x));
            flat.push_back(static_cast<float>(p.y));
        }
        return flat;
    }

    // Owners first: the runtime goes before the device, also when construction fails.
    std::unique_ptr<tq_context, decltype(&tq_dev_free)> device_owner{nullptr, &tq_dev_free};
    std::unique_ptr<void, decltype(&tqrt_destroy)> runtime_owner{nullptr, &tqrt_destroy};

public:
    // handle and runtime are plain copies of the pointers that the owners below hold.
    tq_handle_t handle = nullptr;
    void* runtime = nullptr;
    const tq_network_info_t* net_info = nullptr;
    std::vector<std::string> network_names;
    int mask_rows = 0;
    int mask_h = 0;
    int mask_w = 0;
    int mask_num = 0;
    int detection_channels = 0;
    int class_num = 0;
    int box_num = 0;
    int network_h;
    int network_w;
    // Cap on the boxes per image kept after suppression.
    int max_det = 300;
};

algo_yolov8_seg_post_tpu_opt::algo_yolov8_seg_post_tpu_opt(const std::string& tqmodel_file, int dev_id,
                                                           const std::vector<int>& detection_shape,
                                                           const std::vector<int>& segmentation_shape, int network_h,
                                                           int network_w)
    : _impl(std::make_unique<algo_yolov8_seg_post_tpu_opt_cc>(tqmodel_file, dev_id, detection_shape,
                                                              segmentation_shape, network_h, network_w)) {}

algo_yolov8_seg_post_tpu_opt::~algo_yolov8_seg_post_tpu_opt() = default;

// Checks both tensors against the sizes the constructor derived before any decoding.
int algo_yolov8_seg_post_tpu_opt::process(TensorPTRWithName& detection_input, TensorPTRWithName& segmentation_input,
                                          int& ost_h, int& ost_w, std::vector<YoloV8Box>& out, float& dete_threshold,
                                          float& nms_threshold, bool input_keep_aspect_ratio,
                                          bool input_use_multiclass_nms) {
    const auto& impl = *_impl;
    const Tensor& det = checked_tensor(detection_input, static_cast<int64_t>(impl.detection_channels) * impl.box_num,
                                       "detection");
    const Tensor& proto = checked_tensor(segmentation_input,
                                         static_cast<int64_t>(impl.mask_num) * impl.mask_h * impl.mask_w, "prototype");
    return _impl->process(det, proto, ost_h, ost_w, out, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                          input_use_multiclass_nms);
}

std::vector<SegmentationTuple> algo_yolov8_seg_post_tpu_opt::process(
    TensorPTRWithName& detection_input, TensorPTRWithName& segmentation_input, int& ost_h, int& ost_w,
    float& dete_threshold, float& nms_threshold, bool input_keep_aspect_ratio, bool input_use_multiclass_nms) {
    // The status is not read, since failures arrive as exceptions. Edges are truncated, the
    // contour is moved and the mask is converted to a numpy array.
    std::vector<YoloV8Box> boxes;
    process(detection_input, segmentation_input, ost_h, ost_w, boxes, dete_threshold, nms_threshold,
            input_keep_aspect_ratio, input_use_multiclass_nms);
    std::vector<SegmentationTuple> out;
    out.reserve(boxes.size());
    for (YoloV8Box& b : boxes)
        out.emplace_back(detail::trunc_to_int(b.x1), detail::trunc_to_int(b.y1), detail::trunc_to_int(b.x2),
                         detail::trunc_to_int(b.y2), b.score, b.class_id, std::move(b.contour), cvmat_to_numpy(b.mask));
    return out;
}

std::vector<SegmentationTuple> algo_yolov8_seg_post_tpu_opt::process(
    std::map<std::string, Tensor*>& detection_input, std::map<std::string, Tensor*>& segmentation_input, int& ost_h,
    int& ost_w, float& dete_threshold, float& nms_threshold, bool input_keep_aspect_ratio,
    bool input_use_multiclass_nms) {
    // Each map supplies only its entry with the greatest key; any other entries are ignored.
    if (detection_input.empty() || segmentation_input.empty()) fail("process needs one detection and one prototype tensor");
    TensorPTRWithName det(detection_input.rbegin()->first, detection_input.rbegin()->second);
    TensorPTRWithName proto(segmentation_input.rbegin()->first, segmentation_input.rbegin()->second);
    return process(det, proto, ost_h, ost_w, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                   input_use_multiclass_nms);
}

// Accepts only 8-bit one- or three-channel images; the shape is rows x cols, plus a trailing 3 for
// colour. Rows are copied one at a time, so a Mat whose rows are padded still packs densely into
// the array.
pybind11::array cvmat_to_numpy(cv::Mat mat) {
    namespace py = pybind11;
    if (mat.type() != CV_8UC1 && mat.type() != CV_8UC3) {
        SPDLOG_ERROR("Mat type not support: {}", mat.type());
        throw KovaTQImageError("not supported");
    }
    std::vector<py::ssize_t> shape{mat.rows, mat.cols};
    if (mat.channels() == 3) shape.push_back(3);
    py::array_t<uint8_t> array(shape);
    uint8_t* dst = array.mutable_data();
    const size_t row_bytes = static_cast<size_t>(mat.cols) * mat.elemSize();
    for (int r = 0; r < mat.rows; ++r) std::copy(mat.ptr<uint8_t>(r), mat.ptr<uint8_t>(r) + row_bytes, dst + r * row_bytes);
    return std::move(array);
}

}  // namespace kova
