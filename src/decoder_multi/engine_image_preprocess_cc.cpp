/*
 * Runs pushed images through a pre-processing pipeline and then the network on one inference
 * thread per Run, and hands each batch's outputs to fetchers through a bounded result queue. A Run
 * bundles the pipeline, the results and the thread. InitImagePreProcess replaces it, and every
 * other call first takes a shared copy through current(), so the Run it works on stays alive even
 * if it is replaced meanwhile. in_flight counts images from their acceptance in PushImage until a
 * fetch hands them out; with the exhausted flag, it tells fetchers when the input has ended.
 * Failures travel as Result entries or as end_failure and are raised in the fetching thread.
 */
#include <spdlog/spdlog.h>

#include "decoder_multi/engine_image_preprocess_cc.h"
#include "kova/status.h"

namespace kova {

EngineImagePreProcess::EngineImagePreProcess_CC::EngineImagePreProcess_CC(const std::string& tqmodel_path, int tpu_id_,
                                                                          bool use_mat_output_,
                                                                          std::vector<int> core_list_)
    : engine(std::make_unique<Engine>(tqmodel_path, tpu_id_, DEVIO)),
      tpu_id(tpu_id_),
      core_list(std::move(core_list_)),
      use_mat_output(use_mat_output_),
      output_pool(static_cast<size_t>(result_limit) + 2) {
    // Only the first graph is used. at() throws when the model has no graph, as inputs.at(0) does
    // when the graph has no input, before the check below.
    graph_name = engine->get_graph_names().at(0);
    const std::vector<std::string> inputs = engine->get_input_names(graph_name);
    const std::vector<int> shape = engine->get_input_shape(graph_name, inputs.at(0));
    if (inputs.size() != 1 || shape.size() != 4) {
        SPDLOG_ERROR("The network must have one input of shape [batch, channels, height, width]");
        throw KovaEngineError("not supported");
    }
    input_name = inputs[0];
    output_names = engine->get_output_names(graph_name);
    const tq_data_type_e input_dtype = engine->get_input_dtype(graph_name, input_name);
    // 8-bit networks get 8-bit images of their own signedness.
    image_dtype = input_dtype == TQ_FLOAT32  ? DATA_TYPE_EXT_FLOAT32
                  : input_dtype == TQ_UINT8 ? DATA_TYPE_EXT_1N_BYTE
                                            : DATA_TYPE_EXT_1N_BYTE_SIGNED;
    input_scale = engine->get_input_scale(graph_name, input_name);
    for (const std::string& name : output_names) {
        output_dtypes.push_back(engine->get_output_dtype(graph_name, name));
        output_shapes.push_back(engine->get_output_shape(graph_name, name));
        output_scales[name] = engine->get_output_scale(graph_name, name);
    }
    // For example, [4, 3, 640, 640] gives batch 4, height 640 and width 640; the channel count is
    // not kept.
    batch_size = shape[0];
    input_height = shape[2];
    input_width = shape[3];
}

EngineImagePreProcess::EngineImagePreProcess_CC::~EngineImagePreProcess_CC() {
    SPDLOG_INFO("Start Set Thread Exit Flag!");
    // Taken under run_mutex and stopped outside it; when InitImagePreProcess never ran, there is
    // nothing to stop.
    std::shared_ptr<Run> run = current();
    if (run) run->stop();
    SPDLOG_INFO("All Thread Finshed!");
}

void EngineImagePreProcess::EngineImagePreProcess_CC::Run::stop() {
    // Closing the results wakes fetchers and an inference thread blocked on a full queue;
    // stopping the pipeline wakes one blocked on the next batch. Unfetched results are freed.
    results.close(detail::CloseMode::discard);
    pre->stop_thread();
    SPDLOG_INFO("End Set Thread Exit Flag, Waiting Thread Exit....");
    // Holding worker_mutex through the join means start() cannot launch the thread after this
    // point, since it sees stopped and returns.
    std::lock_guard<std::mutex> lock(worker_mutex);
    stopped = true;
    worker.join();
}

std::shared_ptr<EngineImagePreProcess::EngineImagePreProcess_CC::Run>
EngineImagePreProcess::EngineImagePreProcess_CC::current() {
    std::lock_guard<std::mutex> lock(run_mutex);
    // Returns a counted reference, so the caller keeps the Run alive after run_mutex is released.
    return run_;
}

std::shared_ptr<EngineImagePreProcess::EngineImagePreProcess_CC::Run>
EngineImagePreProcess::EngineImagePreProcess_CC::current_or_log() {
    std::shared_ptr<Run> run = current();
    // Null until the first InitImagePreProcess.
    if (!run) SPDLOG_ERROR("ImagePreProcess is NULL!");
    return run;
}

int EngineImagePreProcess::EngineImagePreProcess_CC::InitImagePreProcess(kova_resize_type resize_mode, bool bgr2rgb,
                                                                         int queue_in_size, int queue_out_size) {
    // The new pipeline is built and given the model's input size and image type before any other
    // thread can see it.
    auto pre = std::make_unique<ImagePreProcess::ImagePreProcess_CC>(batch_size, resize_mode, tpu_id, queue_in_size,
                                                                      queue_out_size, use_mat_output);
    pre->SetResizeImageAtrr(input_width, input_height, bgr2rgb, image_dtype);
    auto fresh = std::make_shared<Run>(std::move(pre), result_limit);
    std::shared_ptr<Run> old;
    {
        std::lock_guard<std::mutex> lock(run_mutex);
        // Only the swap happens under the lock. The old Run is stopped after the lock is released,
        // so its join does not block other callers of current(). Fetchers still holding the old
        // Run find its queue closed.
        old = std::exchange(run_, fresh);
    }
    if (old) old->stop();
    // Always 0; construction failures leave as exceptions.
    return 0;
}

int EngineImagePreProcess::EngineImagePreProcess_CC::SetPaddingAtrr(int padding_b, int padding_g, int padding_r,
                                                                    int align) {
    std::shared_ptr<Run> run = current_or_log();
    // 1 when no pipeline exists yet; the same holds in SetConvertAtrr and PushImage.
    if (!run) return 1;
    run->pre->SetPaddingAtrr(padding_b, padding_g, padding_r, align);
    return 0;
}

int EngineImagePreProcess::EngineImagePreProcess_CC::SetConvertAtrr(const AlphaBeta& alpha_beta) {
    std::shared_ptr<Run> run = current_or_log();
    if (!run) return 1;
    // Both alpha and beta of each channel are multiplied by the network's input scale, so (2.0,
    // 1.0) with scale 0.5 becomes (1.0, 0.5).
    const auto scaled = [this](const std::pair<float, float>& p) {
        return std::make_pair(p.first * input_scale, p.second * input_scale);
    };
    const AlphaBeta attr{scaled(std::get<0>(alpha_beta)), scaled(std::get<1>(alpha_beta)),
                         scaled(std::get<2>(alpha_beta))};
    // The pipeline keeps its first transform: a later one is refused with its code.
    const int ret = run->pre->SetConvertAtrr(attr);
    // convert_attr is only updated when the pipeline accepted the transform.
    if (ret == 0) convert_attr = attr;
    return ret;
}

int EngineImagePreProcess::EngineImagePreProcess_CC::PushImage(int channel_idx, int image_idx, TQImage& image) {
    std::shared_ptr<Run> run = current_or_log();
    if (!run) return 1;
    const int r = run->pre->PushImage(channel_idx, image_idx, image);
    // Only accepted images are counted, so a refused push never holds back get_exhausted_flag or
    // the end of a fetch.
    if (r == 0) ++run->in_flight;
    // The raw pointer stays valid for the thread's whole life, because a Run joins its worker in
    // stop(), which its destructor calls.
    Run* raw = run.get();
    // Called on every push; start() launches the inference thread only on the first one, and never
    // once the Run is stopped.
    run->start([this, raw] {
        // However the loop ends, fetchers get what was queued, then the failure or the end.
        try {
            inference_loop(*raw);
        } catch (...) {
            // Stored under failure_mutex because fetch reads it from another thread.
            std::lock_guard<std::mutex> lock(raw->failure_mutex);
            raw->end_failure = std::current_exception();
        }
        // Unlike the discard close in stop(), drain leaves the queued results for fetchers.
        raw->results.close(detail::CloseMode::drain);
    });
    return r;
}

void EngineImagePreProcess::EngineImagePreProcess_CC::inference_loop(Run& run) {
    // One device handle serves the thread for its whole life, including every output tensor it
    // creates.
    Handle handle(tpu_id);
    // Ends when stop() closes the results, or when next_batch lets an exception out.
    while (!run.results.closed()) {
        if (use_mat_output) {
            next_batch<cv::Mat>(run, handle);
        } else {
            next_batch<TQImage>(run, handle);
        }
    }
    SPDLOG_INFO("Inference Thread End!");
}

// The next batch through the network. An image the pipeline could not convert, a batch whose
// tensor it could not finish, or a batch the network failed on, becomes a result that raises in
// its place; the images after it go on. A failure that ended the pipeline ends this thread too.
template <typename Image>
void EngineImagePreProcess::EngineImagePreProcess_CC::next_batch(Run& run, Handle& handle) {
    // Held in an optional because the batch can only be created inside the try.
    std::optional<PreProcessBatch<Image>> batch;
    int failed_images = 0;
    try {
        // On a failed take, the pipeline sets failed_images to the number of images the failure
        // covered, so the error result can take them off in_flight.
        batch.emplace(run.pre->take_batch<Image>(false, &failed_images));
    } catch (...) {
        // Once the pipeline has ended, the exception goes up and ends the thread, and fetchers see
        // it as end_failure.
        if (run.pre->ended()) throw;
        Result failed;
        failed.error = std::current_exception();
        failed.failed = failed_images;
        run.results.push(std::move(failed));
        return;
    }
    // A batch without channels holds no images: nothing is pushed, and the loop asks again.
    if (std::get<2>(*batch).empty()) return;
    // Counted before the batch is moved, so a failing run_batch can still take its images off
    // in_flight.
    const long long images = static_cast<long long>(std::get<2>(*batch).size());
    try {
        run_batch(run, handle, std::move(*batch));
    } catch (...) {
        Result failed;
        failed.error = std::current_exception();
        failed.failed = images;
        run.results.push(std::move(failed));
    }
}

template <typename Image>
void EngineImagePreProcess::EngineImagePreProcess_CC::run_batch(Run& run, Handle& handle,
                                                                PreProcessBatch<Image> batch) {
    Result result;
    std::map<std::string, Tensor*> inputs{{input_name, &std::get<0>(batch)}};
    std::map<std::string, Tensor*> outputs;
    for (size_t i = 0; i < output_names.size(); ++i) {
        const std::pair<std::vector<int>, int> key{output_shapes[i], static_cast<int>(output_dtypes[i])};
        // Each output tensor comes from the pool under its shape and type key, and the lambda
        // makes a new device tensor for it when needed.
        auto tensor = std::make_unique<Tensor>(output_pool.take(
            key, [&] { return Tensor(handle, output_shapes[i], output_dtypes[i], true, true); }));
        outputs[output_names[i]] = tensor.get();
        // result owns each tensor; outputs only holds the pointer the engine writes into.
        result.outputs[output_names[i]] = std::move(tensor);
    }
    // If process throws, result and its tensors are freed here, and next_batch records the failure
    // for the whole batch.
    engine->process(graph_name, inputs, outputs, core_list);
    // The input tensor is done with: the pipeline fills it again for a later batch.
    run.pre->recycle(std::move(std::get<0>(batch)));
    if constexpr (std::is_same_v<Image, cv::Mat>) {
        result.mats = std::move(std::get<1>(batch));
    } else {
        result.images = std::move(std::get<1>(batch));
    }
    result.channels = std::move(std::get<2>(batch));
    result.indices = std::move(std::get<3>(batch));
    result.paddings = std::move(std::get<4>(batch));
    // Waits while result_limit results are unfetched; the back-pressure reaches the pushers.
    run.results.push(std::move(result));
}

template <typename Image>
EngineBatch<Image> EngineImagePreProcess::EngineImagePreProcess_CC::fetch(bool need_d2s) {
    // The requested image type has to match use_mat_output.
    if (use_mat_output != std::is_same_v<Image, cv::Mat>) {
        SPDLOG_ERROR(use_mat_output ? "use_mat_output is set: fetch the matrices with GetBatchData_Npy2"
                                    : "use_mat_output is not set: fetch the images with GetBatchData or GetBatchData_Npy");
        throw KovaEngineError("not supported");
    }
    EngineBatch<Image> taken;
    std::shared_ptr<Run> run = current();
    if (!run) {
        SPDLOG_ERROR("ImagePreProcess is NULL!");
        throw KovaRuntimeError("invalid status");
    }
    // exhausted() and every fetch wake this wait; stopping or the end of the inference thread closes
    // the queue.
    run->results.wait_items([&run](size_t queued) { return queued > 0 || (run->exhausted && run->in_flight == 0); });
    std::optional<Result> result = run->results.try_pop();
    // Nothing to take: either the queue was closed or the input has fully ended.
    if (!result) {
        std::lock_guard<std::mutex> lock(run->failure_mutex);
        // After the thread ended on a failure, every fetch that finds nothing left raises it
        // again; otherwise an empty batch marks the end.
        if (run->end_failure) std::rethrow_exception(run->end_failure);
        return taken;
    }
    // An error result takes off the images it covered, and a normal one its channel count; a
    // 4-image batch lowers in_flight by 4.
    run->in_flight -= result->error ? result->failed : static_cast<long long>(result->channels.size());
    // Other waiters check again, because in_flight may just have reached 0, which ends their wait
    // once the input is exhausted.
    run->results.wake();
    // in_flight was updated first, so a failed batch still counts as handed out.
    if (result->error) std::rethrow_exception(result->error);
    for (auto& [name, tensor] : result->outputs) {
        if (need_d2s) tensor->sync_d2s();
        // The caller now owns the raw pointers; the numpy path hands them back through
        // recycle_output.
        std::get<0>(taken)[name] = tensor.release();
    }
    if constexpr (std::is_same_v<Image, cv::Mat>) {
        std::get<1>(taken) = std::move(result->mats);
    } else {
        std::get<1>(taken) = std::move(result->images);
    }
    std::get<2>(taken) = std::move(result->channels);
    std::get<3>(taken) = std::move(result->indices);
    std::get<4>(taken) = std::move(result->paddings);
    return taken;
}

// fetch is defined only in this file, so both image types are instantiated here.
template EngineBatch<TQImage> EngineImagePreProcess::EngineImagePreProcess_CC::fetch<TQImage>(bool);
template EngineBatch<cv::Mat> EngineImagePreProcess::EngineImagePreProcess_CC::fetch<cv::Mat>(bool);

void EngineImagePreProcess::EngineImagePreProcess_CC::recycle_output(std::unique_ptr<Tensor> tensor) {
    // A tensor without owned and valid device memory is freed when the unique_ptr goes out of
    // scope.
    if (!tensor->own_dev_data() || !tensor->is_dev_data_valid()) return;
    std::pair<std::vector<int>, int> key{tensor->shape(), static_cast<int>(tensor->dtype())};
    // The key is built the same way as in run_batch, so a later batch can take the tensor again.
    output_pool.give(std::move(key), std::move(*tensor));
}

void EngineImagePreProcess::EngineImagePreProcess_CC::exhausted() {
    std::shared_ptr<Run> run = current_or_log();
    if (!run) throw KovaRuntimeError("invalid status");
    // The flag is set before the wake, so woken fetchers see it when they check again.
    run->exhausted = true;
    run->pre->exhausted();
    run->results.wake();
}

bool EngineImagePreProcess::EngineImagePreProcess_CC::get_exhausted_flag() {
    std::shared_ptr<Run> run = current_or_log();
    if (!run) throw KovaRuntimeError("invalid status");
    // Results that are queued but not fetched still count in in_flight, so this stays false until
    // they are taken.
    return run->exhausted && run->in_flight == 0;
}

}  // namespace kova
