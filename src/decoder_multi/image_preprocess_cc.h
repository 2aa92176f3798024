#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <tuple>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "cvwrapper/image_preprocess.h"
#include "cvwrapper/padding_atrr.h"
#include "cvwrapper/tqcv.h"
#include "decoder_multi/image_queue.h"
#include "internal/bounded_queue.h"
#include "internal/recycle_pool.h"
#include "internal/worker.h"

namespace kova {

// A batch as the batching stage hands it over: images are absent in matrix mode, where the
// retrieval takes `count` matrices from the matrix thread instead. An image a stage could not
// convert takes its place in the order as an entry with `error` set and a count of 1; a batch
// whose tensor could not be finished, as one with `error` set and the batch's count.
struct PreProcessReady {
    Tensor tensor;
    int count = 0;
    std::exception_ptr error;
    std::vector<TQImage> images;
    std::vector<int> channels;
    std::vector<int> indices;
    std::vector<std::vector<int>> paddings;
};

// One pushed image on its way through the stages.
struct StageFrame {
    // The pushed image, handed back with its batch (empty in matrix mode, where the matrix stage has it).
    TQImage original;
    // The last stage's output; unused while the original already is what the stage makes.
    TQImage work;
    bool passed_on = false;
    // Set by the stage that could not convert the image; the later stages pass the frame on as it is.
    std::exception_ptr failure;
    int channel = 0;
    int index = 0;
    std::vector<int> padding;

    TQImage& image() { return passed_on ? original : work; }
};

class ImagePreProcess::ImagePreProcess_CC {
public:
    ImagePreProcess_CC(int batch_size, kova_resize_type resize_mode, int tpu_id, int queue_in_size,
                       int queue_out_size, bool use_mat_flag);
    ~ImagePreProcess_CC();

    void SetResizeImageAtrr(int output_width, int output_height, bool bgr2rgb, tq_image_data_format_ext dtype);
    void SetPaddingAtrr(int padding_b, int padding_g, int padding_r, int align);
    int SetConvertAtrr(const AlphaBeta& alpha_beta);
    // 0 queued, 2 input full; an image no stage can convert is refused with its image error code,
    // and every push after a failure that ended the pipeline with KOVA_ERR_ENGINE_PUSH.
    int PushImage(int channel_idx, int image_idx, TQImage& image);
    PreProcessBatch<TQImage> GetBatchData();
    PreProcessBatch<cv::Mat> GetBatchData_CV();
    // The next batch, in push order. Raises the failure of an image that would have been in it
    // (once; the images before it come first as a shorter batch), or of a batch whose tensor could
    // not be finished (once for all its images), with `failed_images` set to the images it stands
    // for; and the failure that ended the pipeline at every call once the batches made before it
    // are taken. Empty once stopped, and with `end_at_exhaustion` once exhausted and drained.
    template <typename Image>
    PreProcessBatch<Image> take_batch(bool end_at_exhaustion, int* failed_images = nullptr);
    // A stage failed in a way that ends the pipeline.
    bool ended();
    // Takes back a retrieved batch's tensor once its consumer is done, for the next batches.
    void recycle(Tensor tensor);
    void exhausted();
    bool get_exhausted_flag();
    void stop_thread();

    std::atomic<bool> print_flag{false};

private:
    struct Attributes {
        bool resize_set = false;
        bool convert_set = false;
        bool padding_set = false;
        int out_width = 0;
        int out_height = 0;
        tq_image_data_format_ext dtype = DATA_TYPE_EXT_1N_BYTE;
        tq_image_format_ext out_format = FORMAT_BGR_PLANAR;
        int padding_r = 114, padding_g = 114, padding_b = 114;
        int align = 0;
        AlphaBeta alpha_beta{{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
    };

    using FrameQueue = detail::BoundedQueue<StageFrame>;
    // Size, format and data type of the images that the stages recycle.
    using ImageKey = std::tuple<int, int, int, int>;
    // Shape and data type of the batch tensors.
    using TensorKey = std::pair<std::vector<int>, int>;

    // Stage bodies; each runs on its own thread with its own device handle.
    void convert_format_thread();
    void resize_thread();
    void batching_thread();
    void to_cvmat_thread();
    // Runs a stage body; a failure outside the work on one image ends the pipeline.
    void run_stage(void (ImagePreProcess_CC::*body)());
    std::exception_ptr ended_by();
    void start_threads();

    // The format stage's output: the input itself when it already has the output's format, or when
    // the letterbox converts it while scaling.
    void format_one(Tqcv& tqcv, Handle& handle, StageFrame& frame, const Attributes& attrs);
    void resize_one(Tqcv& tqcv, Handle& handle, TQImage& input, TQImage& out, const Attributes& attrs,
                    std::vector<int>& padding);
    PreProcessReady new_batch(Handle& handle, const Attributes& attrs);
    // Converts a resized image straight into the next slot of `ready`.
    void place_in_batch(Tqcv& tqcv, Handle& handle, PreProcessReady& ready, StageFrame& frame,
                        const Attributes& attrs);
    void clear_unused_slots(Handle& handle, PreProcessReady& ready);
    void hand_over(Handle& handle, PreProcessReady& ready);
    // The entry that raises `error` in place of `count` images.
    static PreProcessReady failed_entry(int count, std::exception_ptr error);
    // The entry of a failed image, in its place after the batch filled before it.
    void hand_over_failure(Handle& handle, std::optional<PreProcessReady>& ready, StageFrame& frame);
    void enter_output(PreProcessReady ready);
    // Exhausted, and every image still in flight is among the `held` ones of the batch being filled.
    bool last_batch_ready(int held) const;
    // Exhausted with every pushed image handed out.
    bool drained() const { return exhausted_flag.load() && in_flight.load() == 0; }
    TQImage pooled_image(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype);
    void give_back(TQImage image);

    Attributes attributes();
    bool stopped() const { return stop_flag.load(); }
    void stage_timing(const char* what, double start_us, int queue_size);

    const int batch_size;
    const kova_resize_type resize_mode;
    const int tpu_id;
    const int queue_in_size;
    const int queue_out_size;
    const bool use_mat_flag;

    std::mutex attr_mutex;
    Attributes attrs_;

    // Stays open on stop, so pushes keep their codes; stop wakes the stage waiting on it.
    detail::ImageQueue input_queue;
    std::deque<int> input_channel_idx, input_image_idx;
    std::mutex input_mutex;

    // Matrix mode: the pushed images for the matrix stage, and its matrices.
    detail::BoundedQueue<TQImage> origin_images{detail::BoundedQueue<TQImage>::unbounded};
    detail::BoundedQueue<cv::Mat> origin_mats{detail::BoundedQueue<cv::Mat>::unbounded};

    // Converted and resized images go back to this pool once the next stage is done with them, and
    // batch tensors once their consumer is; kept objects are freed with the pipeline.
    detail::RecyclePool<ImageKey, TQImage> image_pool;
    detail::RecyclePool<TensorKey, Tensor> tensor_pool;

    // Closed (draining) on stop: every wait on them ends, what they hold stays until destruction.
    FrameQueue format_queue, resize_queue;

    // Finished batches and failed images, in push order.
    detail::BoundedQueue<PreProcessReady> output_batches{detail::BoundedQueue<PreProcessReady>::unbounded};
    // The failure that ended the pipeline.
    std::mutex failure_mutex;
    std::exception_ptr end_failure;
    // One retrieval at a time, so a tensor is never paired with another batch's images.
    std::mutex retrieve_mutex;

    std::atomic<bool> stop_flag{false};
    std::atomic<bool> exhausted_flag{false};
    // Images pushed and not yet placed in a batch.
    std::atomic<int> in_flight{0};
    // Held while a batch enters output_batches and leaves in_flight, so get_exhausted_flag never
    // sees the batch in both places (false after its retrieval) or in neither (true before it).
    std::mutex handoff_mutex;
    bool threads_started = false;

    // Matrix, format, resize and batching stages; destroyed (joined) first.
    detail::Worker workers[4];
};

}  // namespace kova
