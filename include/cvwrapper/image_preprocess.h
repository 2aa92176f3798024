#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"
#include "kova/tensor.h"

namespace cv {
class Mat;
}

namespace kova {

// Resize mode of the pre-processing pipelines.
enum kova_resize_type {
    TQ_RESIZE_VPP_NEAREST = 0,
    TQ_RESIZE_TPU_NEAREST = 1,
    TQ_RESIZE_TPU_LINEAR = 2,
    TQ_RESIZE_TPU_BICUBIC = 3,
    TQ_PADDING_VPP_NEAREST = 4,
    TQ_PADDING_TPU_NEAREST = 5,
    TQ_PADDING_TPU_LINEAR = 6,
    TQ_PADDING_TPU_BICUBIC = 7,
};

// Three (alpha, beta) pairs, one per colour channel: x -> alpha * x + beta.
using AlphaBeta = std::tuple<std::pair<float, float>, std::pair<float, float>, std::pair<float, float>>;

// One finished batch: a [batch_size, 3, h, w] tensor that owns its device memory, then per image
// (push order, `count` real images; a last partial batch leaves the other slots zero) the pushed
// image or its matrix, channel index, image index and placement [stx, sty, w, h].
template <typename Image>
using PreProcessBatch =
    std::tuple<Tensor, std::vector<Image>, std::vector<int>, std::vector<int>, std::vector<std::vector<int>>>;

// Turns pushed device images into batches of network input tensors on three chained stage threads
// (format, resize, linear conversion into the batch) and an optional matrix thread. An image that
// already has the output's format goes to the resize as it is; the stages' own images are reused from
// frame to frame (a bounded number, freed with the pipeline). Any number of threads may push;
// retrievals are serialised, so each gets one whole batch. A stage failure ends the pipeline and the
// next retrieval raises it.
class KOVA_API ImagePreProcess {
public:
    // Throws KovaEngineError "not supported" for a batch size outside 1, 4, 8, 16, 32, 64.
    ImagePreProcess(int batch_size, kova_resize_type resize_mode, int tpu_id = 0, int queue_in_size = 20,
                    int queue_out_size = 20, bool use_mat_flag = false);
    // Stops the stages and joins them; wakes waiting retrievals.
    ~ImagePreProcess();
    ImagePreProcess(const ImagePreProcess&) = delete;
    ImagePreProcess& operator=(const ImagePreProcess&) = delete;

    // Throws KovaEngineError "not supported" for a data type other than float32 or (un)signed
    // 8-bit, changing nothing.
    void SetResizeImageAtrr(int output_width, int output_height, bool bgr2rgb, tq_image_data_format_ext dtype);
    // Colour (blue, green, red) and placement (1 centres) of the letterbox modes.
    void SetPaddingAtrr(int padding_b = 114, int padding_g = 114, int padding_r = 114, int align = 0);
    // 0 stored; 1 for every later call (the first transform stays in force).
    int SetConvertAtrr(const AlphaBeta& alpha_beta);
    // 0 queued (image moved in), 2 input queue full (image untouched).
    int PushImage(int channel_idx, int image_idx, TQImage& image);
    // The next batch; blocks until one is ready. Empty tensor and lists once stopped or drained.
    PreProcessBatch<TQImage> GetBatchData();
    PreProcessBatch<cv::Mat> GetBatchData_CV();
    void set_print_flag(bool flag);
    // No more images will be pushed: a last partial batch is then delivered.
    void exhausted();
    // True once exhausted and every pushed image has been handed out in a batch.
    bool get_exhausted_flag();
    void stop_thread();

    class ImagePreProcess_CC;

private:
    std::unique_ptr<ImagePreProcess_CC> _impl;
};

}  // namespace kova
