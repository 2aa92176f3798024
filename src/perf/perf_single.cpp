/*
 * Runs one device's pipeline: three threads joined by four bounded queues. PushTensor checks a
 * single-sample input and queues it. The merge thread then copies batch_size_ samples into batch
 * tensors on the device, the inference thread runs the engine on each batch, and the split thread
 * cuts each output batch into one result per filled slot for GetResult. A stage that ends closes
 * its output in drain mode, while stop and failures use discard mode. Each new result, and each
 * end, notifies the shared ResultSignal.
 */
#include "perf/perf_single.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "internal/io_mode_sides.h"
#include "internal/status_error.h"
#include "kova/status.h"

namespace kova {

namespace {

// Elements of one sample: the product of the dimensions after the first.
int sample_length(const std::vector<int>& shape) {
    // E.g. {8, 3, 224, 224} gives 150528, and a shape of rank 0 or 1 gives 1.
    int length = 1;
    for (size_t i = 1; i < shape.size(); ++i) length *= shape[i];
    return length;
}

// Only the model's first graph is used; a model with no graph throws.
std::string first_graph(Engine& engine) {
    const std::vector<std::string> names = engine.get_graph_names();
    if (names.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_GRAPH, "The model holds no network!");
    return names.front();
}

int batch_size_of(const std::vector<int>& first_input_shape) {
    // A leading dimension of zero or less, or an empty shape, counts as batch 1.
    return first_input_shape.empty() ? 1 : std::max(1, first_input_shape.front());
}

// Every stage queue holds max(max_que_size, batch size) items.
size_t queue_capacity(Engine& engine, const std::string& graph, int max_que_size) {
    const std::vector<std::string> inputs = engine.get_input_names(graph);
    const int batch = inputs.empty() ? 1 : batch_size_of(engine.get_input_shape(graph, inputs.front()));
    // E.g. max_que_size 2 with batch 8 gives 8, and all four queues take this size.
    return static_cast<size_t>(std::max(max_que_size, batch));
}

}  // namespace

// The initializers rely on header order: engine_ comes before handle_, graph_name_ and the queue
// sizes that query it, and ost_queue_ comes before the queues that copy its capacity. The engine
// always uses DEVIO; the mode only decides the memory side used here.
Perf_single::Perf_single(const std::string& tqmodel_path, int dev_id, int max_que_size, int thread_idx,
                         IOMode mode, bool free_input, ResultSignal& signal)
    : engine_(std::make_unique<Engine>(tqmodel_path, dev_id, DEVIO)),
      handle_(engine_->get_handle()),
      inputs_on_device_(!detail::host_inputs(mode)),
      outputs_on_device_(!detail::host_outputs(mode)),
      dev_id_(dev_id),
      thread_idx_(thread_idx),
      graph_name_(first_graph(*engine_)),
      free_input_(free_input),
      signal_(signal),
      ost_queue_(queue_capacity(*engine_, graph_name_, max_que_size)),
      inference_queue_(ost_queue_.capacity()),
      output_queue_(ost_queue_.capacity()),
      result_queue_(ost_queue_.capacity()) {
    input_names_ = engine_->get_input_names(graph_name_);
    // A graph without inputs throws, because the first input's shape sets the batch size.
    if (input_names_.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_GRAPH, "Graph {} has no input!", graph_name_);
    for (const auto& name : input_names_) {
        input_shapes_.push_back(engine_->get_input_shape(graph_name_, name));
        input_dtypes_.push_back(engine_->get_input_dtype(graph_name_, name));
    }
    batch_size_ = batch_size_of(input_shapes_.front());
    output_names_ = engine_->get_output_names(graph_name_);
    for (const auto& name : output_names_) {
        output_dtypes_.push_back(engine_->get_output_dtype(graph_name_, name));
        output_shapes_.push_back(engine_->get_output_shape(graph_name_, name));
    }
}

// threads_ is empty when nothing was ever pushed. Items still queued are destroyed with their
// queues, and an owned PerfItem deletes its tensors.
Perf_single::~Perf_single() {
    SPDLOG_INFO("Perf_single with dev:{},thread:{},Set Stop Flag!", dev_id_, thread_idx_);
    stop();
    for (auto& thread : threads_) thread.join();
    SPDLOG_INFO("All Perf_single Thread Finshed, DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
}

void Perf_single::stop() {
    ost_queue_.close(detail::CloseMode::discard);
    inference_queue_.close(detail::CloseMode::discard);
    output_queue_.close(detail::CloseMode::discard);
    result_queue_.close(detail::CloseMode::discard);
    signal_.notify();
}

void Perf_single::start_threads() {
    threads_.emplace_back(&Perf_single::mergetensor_thread, this);
    threads_.emplace_back(&Perf_single::inference_thread, this);
    threads_.emplace_back(&Perf_single::split_d2s_thread, this);
    threads_started_ = true;
}

// Each tensor must hold exactly one sample (leading dimension 1). An empty map is refused, and a
// refusal here logs nothing.
bool Perf_single::check_batchsize(const TensorMap& tensors) const {
    if (tensors.empty()) return false;
    for (const auto& entry : tensors) {
        const std::vector<int>& shape = entry.second->shape();
        if (shape.empty() || shape.front() != 1) return false;
    }
    return true;
}

// Runs after check_batchsize, so every shape has a leading dimension. Each tensor must match its
// input's type, rank and every dimension after the first: {1, 3, 224, 224} fits {8, 3, 224, 224}.
// Its data must then be on this device or in system memory, as the mode asks.
std::string Perf_single::item_problem(const TensorMap& tensors) {
    const bool names_match =
        tensors.size() == input_names_.size() &&
        std::all_of(input_names_.begin(), input_names_.end(), [&](const std::string& n) { return tensors.count(n); });
    if (!names_match) {
        return fmt::format("Input names do not match the network's inputs [{}]!", fmt::join(input_names_, ", "));
    }
    for (size_t i = 0; i < input_names_.size(); ++i) {
        Tensor& tensor = *tensors.at(input_names_[i]);
        const std::vector<int>& expected = input_shapes_[i];
        const std::vector<int>& shape = tensor.shape();
        if (tensor.dtype() != input_dtypes_[i] || shape.size() != expected.size() ||
            !std::equal(shape.begin() + 1, shape.end(), expected.begin() + 1)) {
            return fmt::format("Input {} does not fit the network (type {}, shape [{}])!", input_names_[i],
                               static_cast<int>(input_dtypes_[i]), fmt::join(expected, ", "));
        }
        if (inputs_on_device_) {
            if (!tensor.is_dev_data_valid() || tensor.get_handle().get_device_id() != dev_id_) {
                return fmt::format("Input {} has no device memory on device {}!", input_names_[i], dev_id_);
            }
        } else if (!tensor.is_sys_data_valid()) {
            return fmt::format("Input {} has no system memory!", input_names_[i]);
        }
    }
    return {};
}

int Perf_single::PushTensor(int data_index, TensorMap& tensors) {
    {
        // Checked under state_mutex_, so a push after SetEnd is refused, and the threads exist
        // before the first item is queued.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (end_flag_) {
            SPDLOG_ERROR("PushTensor Failed! Input already ended on dev: {}, thread: {}!", dev_id_, thread_idx_);
            return 1;
        }
        if (!threads_started_) start_threads();
    }
    if (!check_batchsize(tensors)) return 1;
    const std::string problem = item_problem(tensors);
    if (!problem.empty()) {
        SPDLOG_ERROR("PushTensor Failed! {}", problem);
        return 1;
    }
    // With free_input_ the item deletes the tensors after the merge. Without it, the caller must
    // keep them alive until the merge thread has copied them.
    PerfItem item(data_index, tensors, free_input_);
    if (ost_queue_.push(std::move(item)) != detail::PushResult::pushed) {
        item.owned = false;  // refused: the tensors stay the caller's
        return 1;
    }
    return 0;
}

int Perf_single::GetResult(int& data_index, TensorMap& result) {
    if (std::optional<PerfResult> taken = result_queue_.try_pop()) {
        data_index = taken->index;
        result.clear();
        for (auto& [name, tensor] : taken->tensors) result[name] = tensor.release();
        return 0;
    }
    {
        // Results queued before a failure still come out first. The failure is rethrown only once;
        // after that, the pipeline reports 1 or 2.
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (failure_ && !failure_reported_) {
            failure_reported_ = true;
            std::rethrow_exception(failure_);
        }
    }
    return result_queue_.finished() ? 2 : 1;
}

void Perf_single::SetEnd() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    end_flag_ = true;
    if (threads_started_) {
        // Drain mode lets the merge thread finish what is already queued, and each stage then
        // closes the next one as it ends.
        ost_queue_.close(detail::CloseMode::drain);
    } else {
        // Nothing will ever run here: the pipeline is finished at once.
        ost_queue_.close(detail::CloseMode::drain);
        inference_queue_.close(detail::CloseMode::drain);
        output_queue_.close(detail::CloseMode::drain);
        result_queue_.close(detail::CloseMode::drain);
        signal_.notify();
    }
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled, only
// to log its message. Only the first failure is kept.
void Perf_single::record_failure(const char* stage) {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (!failure_) failure_ = std::current_exception();
    try {
        throw;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{} failed with DEV:[{}],Thread[{}]: {}", stage, dev_id_, thread_idx_, e.what());
    } catch (...) {
        SPDLOG_ERROR("{} failed with DEV:[{}],Thread[{}]", stage, dev_id_, thread_idx_);
    }
}

void Perf_single::merge_item(PerfBatch& batch, PerfItem& item, int slot) {
    for (auto& [name, tensor] : item.tensors) {
        const int length = sample_length(tensor->shape());
        // A batch tensor is created by the first item that names it, with batch_size_ as its
        // leading dimension.
        std::unique_ptr<Tensor>& merged = batch.tensors[name];
        if (!merged) {
            std::vector<int> shape = tensor->shape();
            shape.front() = batch_size_;
            merged = std::make_unique<Tensor>(handle_, shape, tensor->dtype(), false, true);
        }
        // The sample lands at offset slot × length: batch 4 with length 150528 puts slot 2 at
        // 301056. Unfilled slots are never written.
        if (inputs_on_device_) {
            merged->sync_d2d(*tensor, 0, slot * length, length);
        } else {
            merged->sync_s2d(*tensor, 0, slot * length, length);
        }
    }
    batch.indices.push_back(item.index);
}

// A stage that ends (input finished or failure) closes its output so the next stage
// drains and ends too; a stage whose output refuses (downstream stopped) cancels its
// input so nothing upstream waits for it.
void Perf_single::mergetensor_thread() {
    SPDLOG_INFO("Merge Tensor Thread Starting with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    try {
        bool more = true;
        while (more) {
            PerfBatch batch;
            // An empty optional means the input has ended, so this batch is the last.
            for (int slot = 0; slot < batch_size_; ++slot) {
                std::optional<PerfItem> item = ost_queue_.pop();
                if (!item) {
                    more = false;
                    break;
                }
                merge_item(batch, *item, slot);
            }
            // A last incomplete batch runs too; its empty slots stay zero.
            if (batch.indices.empty()) break;
            // A refused push means the later stages have stopped, so the input is closed in
            // discard mode as well.
            if (inference_queue_.push(std::move(batch)) != detail::PushResult::pushed) {
                ost_queue_.close(detail::CloseMode::discard);
                break;
            }
        }
    } catch (...) {
        record_failure("Merge Tensor Thread");
        ost_queue_.close(detail::CloseMode::discard);
    }
    SPDLOG_INFO("Merge Tensor Thread End with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    // Reached on every exit, failures included, so the inference thread finishes what is queued
    // and then ends.
    inference_queue_.close(detail::CloseMode::drain);
}

void Perf_single::inference_thread() {
    SPDLOG_INFO("Inference Thread Starting with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    try {
        while (std::optional<PerfBatch> popped = inference_queue_.pop()) {
            PerfBatch& batch = *popped;
            PerfBatch outputs;
            // The indices travel with the outputs so the split thread knows how many slots are
            // filled.
            outputs.indices = std::move(batch.indices);
            TensorMap input_map;
            for (auto& [name, tensor] : batch.tensors) input_map[name] = tensor.get();
            TensorMap output_map;
            for (size_t i = 0; i < output_names_.size(); ++i) {
                auto& tensor = outputs.tensors[output_names_[i]];
                tensor = std::make_unique<Tensor>(handle_, output_shapes_[i], output_dtypes_[i], false, true);
                output_map[output_names_[i]] = tensor.get();
            }
            {
                // The lock is held through the launch so ask_engine queries never run alongside
                // it.
                std::lock_guard<std::mutex> lock(engine_mutex_);
                engine_->process(graph_name_, input_map, output_map, {});
            }
            // Frees the input batch before a push that may have to wait.
            batch.tensors.clear();
            if (output_queue_.push(std::move(outputs)) != detail::PushResult::pushed) {
                inference_queue_.close(detail::CloseMode::discard);
                break;
            }
        }
    } catch (...) {
        record_failure("Inference Thread");
        inference_queue_.close(detail::CloseMode::discard);
        // Closing ost_queue_ as well lets the merge thread end too.
        ost_queue_.close(detail::CloseMode::discard);
    }
    SPDLOG_INFO("Inference Thread End with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    output_queue_.close(detail::CloseMode::drain);
}

void Perf_single::split_d2s_thread() {
    SPDLOG_INFO("Batch split and D2S Thread Starting with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    try {
        bool open = true;
        std::optional<PerfBatch> popped;
        while (open && (popped = output_queue_.pop())) {
            PerfBatch& outputs = *popped;
            // Only filled slots are split, so the padding of a last partial batch never becomes a
            // result: indices {7, 8, 9} in a batch of 4 give three results.
            for (size_t slot = 0; slot < outputs.indices.size(); ++slot) {
                PerfResult result;
                result.index = outputs.indices[slot];
                for (auto& [name, tensor] : outputs.tensors) {
                    const int length = sample_length(tensor->shape());
                    // Each result tensor has leading dimension 1, and an output of rank 0 gets
                    // shape {1}.
                    std::vector<int> shape = tensor->shape();
                    if (shape.empty()) shape.push_back(1);
                    shape.front() = 1;
                    auto single = std::make_unique<Tensor>(handle_, shape, tensor->dtype(), !outputs_on_device_,
                                                           outputs_on_device_);
                    const int offset = static_cast<int>(slot) * length;
                    if (outputs_on_device_) {
                        single->sync_d2d(*tensor, offset, 0, length);
                    } else {
                        single->sync_d2s(*tensor, offset, 0, length);
                    }
                    result.tensors[name] = std::move(single);
                }
                if (result_queue_.push(std::move(result)) != detail::PushResult::pushed) {
                    output_queue_.close(detail::CloseMode::discard);
                    open = false;
                    break;
                }
                // One notify per result, so a sleeping collector wakes for each one.
                signal_.notify();
            }
        }
    } catch (...) {
        record_failure("Batch split and D2S Thread");
        output_queue_.close(detail::CloseMode::discard);
        inference_queue_.close(detail::CloseMode::discard);
        // A failure here closes every upstream queue, so the earlier stages end instead of waiting
        // to push.
        ost_queue_.close(detail::CloseMode::discard);
    }
    SPDLOG_INFO("Batch split and D2S Thread End with DEV:[{}],Thread[{}]!", dev_id_, thread_idx_);
    // Runs on every exit, so collectors woken by the notify see the pipeline's end.
    result_queue_.close(detail::CloseMode::drain);
    signal_.notify();
}

}  // namespace kova
