/*
 * Forwards each public pre-processing call to the ImagePreProcess_CC object made in the
 * constructor, which owns the queues and stage threads, so the wrapper keeps no state of its own.
 * Its defaulted destructor destroys that object, whose own destructor stops the stages and joins
 * them.
 */
#include "cvwrapper/image_preprocess.h"

#include "decoder_multi/image_preprocess_cc.h"

namespace kova {

// The implementation's constructor throws for a batch size outside its allowed set and raises any
// queue size below the batch size.
ImagePreProcess::ImagePreProcess(int batch_size, kova_resize_type resize_mode, int tpu_id, int queue_in_size,
                                 int queue_out_size, bool use_mat_flag)
    : _impl(std::make_unique<ImagePreProcess_CC>(batch_size, resize_mode, tpu_id, queue_in_size, queue_out_size,
                                                 use_mat_flag)) {}

ImagePreProcess::~ImagePreProcess() = default;

void ImagePreProcess::SetResizeImageAtrr(int output_width, int output_height, bool bgr2rgb,
                                         tq_image_data_format_ext dtype) {
    _impl->SetResizeImageAtrr(output_width, output_height, bgr2rgb, dtype);
}

void ImagePreProcess::SetPaddingAtrr(int padding_b, int padding_g, int padding_r, int align) {
    _impl->SetPaddingAtrr(padding_b, padding_g, padding_r, align);
}

int ImagePreProcess::SetConvertAtrr(const AlphaBeta& alpha_beta) { return _impl->SetConvertAtrr(alpha_beta); }

int ImagePreProcess::PushImage(int channel_idx, int image_idx, TQImage& image) {
    return _impl->PushImage(channel_idx, image_idx, image);
}

PreProcessBatch<TQImage> ImagePreProcess::GetBatchData() { return _impl->GetBatchData(); }

PreProcessBatch<cv::Mat> ImagePreProcess::GetBatchData_CV() { return _impl->GetBatchData_CV(); }

// Writes the implementation's atomic flag directly, with no method in between.
void ImagePreProcess::set_print_flag(bool flag) { _impl->print_flag = flag; }

void ImagePreProcess::exhausted() { _impl->exhausted(); }

bool ImagePreProcess::get_exhausted_flag() { return _impl->get_exhausted_flag(); }

void ImagePreProcess::stop_thread() { _impl->stop_thread(); }

}  // namespace kova
