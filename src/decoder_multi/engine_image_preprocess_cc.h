#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cvwrapper/engine_image_preprocess.h"
#include "decoder_multi/image_preprocess_cc.h"
#include "internal/bounded_queue.h"
#include "internal/recycle_pool.h"
#include "internal/worker.h"
#include "kova/engine.h"

namespace kova {

class EngineImagePreProcess::EngineImagePreProcess_CC {
public:
    EngineImagePreProcess_CC(const std::string& tqmodel_path, int tpu_id, bool use_mat_output,
                             std::vector<int> core_list);
    ~EngineImagePreProcess_CC();

    int InitImagePreProcess(kova_resize_type resize_mode, bool bgr2rgb, int queue_in_size, int queue_out_size);
    int SetPaddingAtrr(int padding_b, int padding_g, int padding_r, int align);
    int SetConvertAtrr(const AlphaBeta& alpha_beta);
    int PushImage(int channel_idx, int image_idx, TQImage& image);
    template <typename Image>
    EngineBatch<Image> fetch(bool need_d2s);
    void exhausted();
    bool get_exhausted_flag();
    // Takes back an output tensor whose values were read out, for the next batches.
    void recycle_output(std::unique_ptr<Tensor> tensor);

    std::unique_ptr<Engine> engine;
    int tpu_id;
    std::vector<int> core_list;
    std::string input_name;
    std::string graph_name;
    int input_width = 0;
    int input_height = 0;
    int batch_size = 0;
    int result_limit = 5;
    float input_scale = 1.0f;
    tq_image_data_format_ext image_dtype = DATA_TYPE_EXT_FLOAT32;
    std::vector<std::string> output_names;
    std::vector<std::vector<int>> output_shapes;
    std::vector<tq_data_type_e> output_dtypes;
    std::map<std::string, float> output_scales;
    const bool use_mat_output;

    // A batch's outputs with its images; or, with `error` set, the failure of `failed` images,
    // raised by the fetch that takes it.
    struct Result {
        std::exception_ptr error;
        long long failed = 0;
        std::map<std::string, std::unique_ptr<Tensor>> outputs;
        std::vector<TQImage> images;
        std::vector<cv::Mat> mats;
        std::vector<int> channels;
        std::vector<int> indices;
        std::vector<std::vector<int>> paddings;
    };

    // One pipeline with its inference thread and results; a second InitImagePreProcess stops
    // the running one and starts afresh. Fetchers hold it shared, so replacing it is safe.
    struct Run {
        Run(std::unique_ptr<ImagePreProcess::ImagePreProcess_CC> pre_, int result_limit)
            : pre(std::move(pre_)), results(result_limit) {}
        std::unique_ptr<ImagePreProcess::ImagePreProcess_CC> pre;
        detail::BoundedQueue<Result> results;
        // The failure that ended the inference thread, raised by every fetch once the results are taken.
        std::mutex failure_mutex;
        std::exception_ptr end_failure;
        std::atomic<bool> exhausted{false};
        // Images accepted and not yet handed out in a fetched result.
        std::atomic<long long> in_flight{0};
        ~Run() { stop(); }
        // Starts the inference thread once, unless stopped: a push may start it while another
        // thread's InitImagePreProcess stops this run.
        template <typename Body>
        void start(Body body) {
            std::lock_guard<std::mutex> lock(worker_mutex);
            if (stopped || worker.started()) return;
            worker.start(std::move(body), results, results);
        }
        void stop();

    private:
        std::mutex worker_mutex;
        bool stopped = false;
        detail::Worker worker;
    };

private:
    std::shared_ptr<Run> current();
    std::shared_ptr<Run> current_or_log();
    void inference_loop(Run& run);
    template <typename Image>
    void next_batch(Run& run, Handle& handle);
    template <typename Image>
    void run_batch(Run& run, Handle& handle, PreProcessBatch<Image> batch);

    std::mutex run_mutex;
    std::shared_ptr<Run> run_;
    // Output tensors that the numpy fetches read out, by shape and type; freed with the pipeline.
    detail::RecyclePool<std::pair<std::vector<int>, int>, Tensor> output_pool;
    AlphaBeta convert_attr{{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
};

}  // namespace kova
