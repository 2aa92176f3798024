/*
 * Runs a threaded image pre-processing pipeline. Pushed images enter a bounded input queue, and
 * the first accepted push starts the stage threads, which carry frames through bounded queues into
 * output_batches. take_batch hands out one finished entry at a time in push order and raises a
 * failed image or batch in its place. Stages read the attributes as a copy taken under attr_mutex.
 * exhausted() marks the end of input, and stop_thread() ends every wait, so the destructor can
 * join the workers.
 */
#include <spdlog/spdlog.h>

#include "decoder_multi/image_preprocess_cc.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

// Example: size 2 with batch 8 gives 8, and size 16 stays 16, so each queue holds at least one
// full batch.
int raised_queue_size(int size, int batch_size) { return size < batch_size ? batch_size : size; }

// Only these six sizes pass; anything else, including 0 or a negative, logs and throws before the
// later members are built.
int checked_batch_size(int batch_size) {
    for (int allowed : {1, 4, 8, 16, 32, 64}) {
        if (batch_size == allowed) return batch_size;
    }
    SPDLOG_ERROR("Batch size must be one of [1,4,8,16,32,64]!");
    throw KovaEngineError("not supported");
}

// Warns only when this size is the one below the batch. Size 2, other 16, batch 8: min is 2 and 2
// < 8, so it warns and returns 8. Size 16, other 2: no warning, returns 16.
int warned_queue_size(int size, int other, int batch_size) {
    if (batch_size > std::min(size, other) && size < batch_size) {
        spdlog::warn("Queue_size must not be less than the batch_size of tqmodel. Now queue_size is set to batch_size");
    }
    return raised_queue_size(size, batch_size);
}

// What a retrieval returns once the pipeline has stopped.
template <typename Image>
PreProcessBatch<Image> empty_batch() {
    return PreProcessBatch<Image>(Tensor(std::vector<int>{}, TQ_FLOAT32), std::vector<Image>(), std::vector<int>(),
                                  std::vector<int>(), std::vector<std::vector<int>>());
}

// The format stage converts 8-bit pictures; an image it could never convert is refused here and
// stays with the caller.
int unconvertible(const TQImage& image) {
    if (!image.is_created()) {
        SPDLOG_ERROR("PushImage: the image is empty");
        return KOVA_ERR_IMAGE_EMPTY;
    }
    if (image.dtype() != DATA_TYPE_EXT_1N_BYTE && image.dtype() != DATA_TYPE_EXT_1N_BYTE_SIGNED) {
        SPDLOG_ERROR("PushImage: data type {} is not an 8-bit one", static_cast<int>(image.dtype()));
        return KOVA_ERR_IMAGE_DTYPE;
    }
    if (image.format() == FORMAT_COMPRESSED) {
        SPDLOG_ERROR("PushImage: a compressed image cannot be converted");
        return KOVA_ERR_IMAGE_PIXFMT;
    }
    return 0;
}

}  // namespace

// Members are initialised in declaration order, so input_queue and the pools already see the
// raised sizes; with queue_out_size 8 the image pool keeps 20 and the tensor pool 10.
ImagePreProcess::ImagePreProcess_CC::ImagePreProcess_CC(int batch_size_, kova_resize_type resize_mode_, int tpu_id_,
                                                        int queue_in_size_, int queue_out_size_, bool use_mat_flag_)
    : batch_size(checked_batch_size(batch_size_)),
      resize_mode(resize_mode_),
      tpu_id(tpu_id_),
      queue_in_size(warned_queue_size(queue_in_size_, queue_out_size_, batch_size_)),
      queue_out_size(raised_queue_size(queue_out_size_, batch_size_)),
      use_mat_flag(use_mat_flag_),
      input_queue(queue_in_size),
      // Enough for what the stages and their queues hold at once; more is freed, not kept.
      image_pool(2 * static_cast<size_t>(queue_out_size) + 4),
      tensor_pool(static_cast<size_t>(queue_out_size) + 2),
      format_queue(static_cast<size_t>(queue_out_size)),
      resize_queue(static_cast<size_t>(queue_out_size)) {}

// stop_thread first ends every queue wait; without it a stage blocked on an empty queue would keep
// join waiting forever.
ImagePreProcess::ImagePreProcess_CC::~ImagePreProcess_CC() {
    SPDLOG_INFO("Start Set Thread Exit Flag!");
    stop_thread();
    SPDLOG_INFO("End Set Thread Exit Flag, Waiting Thread Exit....");
    for (detail::Worker& worker : workers) worker.join();
    SPDLOG_INFO("All Thread Finshed!");
}

void ImagePreProcess::ImagePreProcess_CC::SetResizeImageAtrr(int output_width, int output_height, bool bgr2rgb,
                                                             tq_image_data_format_ext dtype) {
    // Validated before taking the lock, so a rejected call leaves the earlier attributes as they
    // were.
    if (dtype != DATA_TYPE_EXT_FLOAT32 && dtype != DATA_TYPE_EXT_1N_BYTE && dtype != DATA_TYPE_EXT_1N_BYTE_SIGNED) {
        SPDLOG_ERROR("DType not supported!");
        throw KovaEngineError("not supported");
    }
    if (output_width < 1 || output_height < 1) {
        SPDLOG_ERROR("Output size must be positive, got {}x{}", output_width, output_height);
        throw KovaEngineError("invalid argument");
    }
    std::lock_guard<std::mutex> lock(attr_mutex);
    attrs_.out_width = output_width;
    attrs_.out_height = output_height;
    attrs_.dtype = dtype;
    attrs_.out_format = bgr2rgb ? FORMAT_RGB_PLANAR : FORMAT_BGR_PLANAR;
    attrs_.resize_set = true;
}

void ImagePreProcess::ImagePreProcess_CC::SetPaddingAtrr(int padding_b, int padding_g, int padding_r, int align) {
    std::lock_guard<std::mutex> lock(attr_mutex);
    attrs_.padding_b = padding_b;
    attrs_.padding_g = padding_g;
    attrs_.padding_r = padding_r;
    attrs_.align = align;
    attrs_.padding_set = true;
}

// Only the first call takes effect; later calls return 1 and keep the first alpha and beta.
int ImagePreProcess::ImagePreProcess_CC::SetConvertAtrr(const AlphaBeta& alpha_beta) {
    std::lock_guard<std::mutex> lock(attr_mutex);
    if (attrs_.convert_set) return 1;
    attrs_.alpha_beta = alpha_beta;
    attrs_.convert_set = true;
    return 0;
}

// A copy, so a stage works with one consistent set even while a setter runs.
ImagePreProcess::ImagePreProcess_CC::Attributes ImagePreProcess::ImagePreProcess_CC::attributes() {
    std::lock_guard<std::mutex> lock(attr_mutex);
    return attrs_;
}

int ImagePreProcess::ImagePreProcess_CC::PushImage(int channel_idx, int image_idx, TQImage& image) {
    // After a failure that ended the pipeline, pushes are refused before the image is examined.
    if (ended()) {
        SPDLOG_ERROR("PushImage: the pipeline has ended after a failure");
        return KOVA_ERR_ENGINE_PUSH;
    }
    {
        // Judged under the lock, as another pusher may be moving the same image.
        std::lock_guard<std::mutex> lock(input_mutex);
        if (const int refused = unconvertible(image)) return refused;
        // A full queue returns 2 with the image left with the caller; the indices are recorded
        // only after the image is queued, so both deques stay in step with the queue.
        if (input_queue.push(image) != 0) return 2;
        input_channel_idx.push_back(channel_idx);
        input_image_idx.push_back(image_idx);
        // Counted before any stage can see the image, so drained() cannot be true while it is
        // still on its way.
        ++in_flight;
        // Under input_mutex, so exactly one pusher starts the threads.
        if (!threads_started) {
            threads_started = true;
            start_threads();
        }
    }
    return 0;
}

void ImagePreProcess::ImagePreProcess_CC::exhausted() {
    exhausted_flag = true;
    // The batching stage may wait for the last images, and a retrieval for the end, with the flag
    // still unset.
    resize_queue.wake();
    output_batches.wake();
}

bool ImagePreProcess::ImagePreProcess_CC::get_exhausted_flag() {
    std::lock_guard<std::mutex> lock(handoff_mutex);
    // True only when input has ended, no pushed image waits for a batch, and every finished batch
    // has been taken.
    return exhausted_flag && in_flight.load() == 0 && output_batches.size() == 0;
}

// Every stage waits on one of these queues: closing them (or waking the input's) ends the waits.
void ImagePreProcess::ImagePreProcess_CC::stop_thread() {
    // Drain mode leaves queued items poppable, and input_queue is only woken, so later pushes
    // still get their usual codes.
    stop_flag = true;
    output_batches.close(detail::CloseMode::drain);
    format_queue.close(detail::CloseMode::drain);
    resize_queue.close(detail::CloseMode::drain);
    origin_images.close(detail::CloseMode::drain);
    origin_mats.close(detail::CloseMode::drain);
    input_queue.wake();
}

// Null until a stage records a failure that ends the pipeline; read under failure_mutex because
// stage threads write it.
std::exception_ptr ImagePreProcess::ImagePreProcess_CC::ended_by() {
    std::lock_guard<std::mutex> lock(failure_mutex);
    return end_failure;
}

bool ImagePreProcess::ImagePreProcess_CC::ended() { return ended_by() != nullptr; }

template <typename Image>
PreProcessBatch<Image> ImagePreProcess::ImagePreProcess_CC::take_batch(bool end_at_exhaustion, int* failed_images) {
    // The matrix branch pairs this entry with the next count matrices, which a concurrent
    // retrieval could otherwise take.
    std::lock_guard<std::mutex> one_retrieval(retrieve_mutex);
    // exhausted() and every lowering of in_flight wake this wait; stopping closes the queue.
    output_batches.wait_items([&](size_t queued) { return queued > 0 || (end_at_exhaustion && drained()); });
    std::optional<PreProcessReady> ready = output_batches.try_pop();
    // Nothing after the wait means the queue closed or input is drained; a recorded end failure is
    // raised, otherwise the empty batch marks the end.
    if (!ready) {
        if (std::exception_ptr failure = ended_by()) std::rethrow_exception(failure);
        return empty_batch<Image>();
    }
    std::vector<Image> images;
    if constexpr (std::is_same_v<Image, cv::Mat>) {
        // Example: an entry with count 8 takes the next 8 matrices; a close during the wait
        // returns the empty batch.
        const size_t count = static_cast<size_t>(ready->count);
        // Only this retrieval takes matrices, so the ones waited for stay queued.
        if (!origin_mats.wait_items([count](size_t queued) { return queued >= count; })) return empty_batch<Image>();
        for (size_t i = 0; i < count; ++i) images.push_back(std::move(*origin_mats.try_pop()));
    } else {
        images = std::move(ready->images);
    }
    // Raised only after the matrices are taken, so the failed entry's matrices do not shift onto
    // the next batch.
    if (ready->error) {
        // 1 for one failed image, the batch's count for a tensor that could not be finished.
        if (failed_images) *failed_images = ready->count;
        std::rethrow_exception(ready->error);
    }
    return PreProcessBatch<Image>(std::move(ready->tensor), std::move(images), std::move(ready->channels),
                                  std::move(ready->indices), std::move(ready->paddings));
}

// Explicit instantiations, because the template body exists only in this file.
template PreProcessBatch<TQImage> ImagePreProcess::ImagePreProcess_CC::take_batch<TQImage>(bool, int*);
template PreProcessBatch<cv::Mat> ImagePreProcess::ImagePreProcess_CC::take_batch<cv::Mat>(bool, int*);

void ImagePreProcess::ImagePreProcess_CC::recycle(Tensor tensor) {
    // Only tensors owning valid device memory are pooled; any other tensor is released here.
    if (!tensor.own_dev_data() || !tensor.is_dev_data_valid()) return;
    // Keyed by shape and data type, so a later batch with the same output settings reuses it.
    TensorKey key{tensor.shape(), static_cast<int>(tensor.dtype())};
    tensor_pool.give(key, std::move(tensor));
}

PreProcessBatch<TQImage> ImagePreProcess::ImagePreProcess_CC::GetBatchData() {
    // Each retrieval must match the mode chosen at construction; the other one throws.
    if (use_mat_flag) {
        SPDLOG_ERROR("USE cvMat Flag is TRUE, Can not use GetBatchData Function!");
        throw KovaEngineError("not supported");
    }
    // With true, once input is exhausted and drained the call returns the empty batch instead of
    // waiting.
    return take_batch<TQImage>(true);
}

PreProcessBatch<cv::Mat> ImagePreProcess::ImagePreProcess_CC::GetBatchData_CV() {
    if (!use_mat_flag) {
        SPDLOG_ERROR("USE cvMat Flag is False, Can not use GetBatchData_CV Function!");
        throw KovaEngineError("not supported");
    }
    return take_batch<cv::Mat>(true);
}

}  // namespace kova
