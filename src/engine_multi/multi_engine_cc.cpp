/*
 * Spreads inference of one graph over several devices. Each Worker owns an Engine and a thread
 * that pops items from a shared input queue, runs them and files a result under the item's index.
 * process checks a batch of input maps, queues one item per map and blocks in collect until every
 * index has a result, returning outputs in the order the maps were given. Results and errors pass
 * through results_, guarded by result_mutex_ and signalled on result_cond_. stop_flag_ together
 * with closing the queue ends the workers, and call_mutex_ lets only one process call run at a
 * time.
 */
#include "engine_multi/multi_engine_cc.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "internal/tensor_map.h"
#include "internal/status_error.h"
#include "kova/device_monitor.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

MultiEngine::MultiEngine_CC::MultiEngine_CC(const std::string& tqmodel_path, const std::vector<int>& tpu_ids,
                                            bool sys_out, int graph_idx)
    : sys_out_(sys_out) {
    // Every id must lie in [0, available) before any engine is created, so a bad id throws without
    // loading the model.
    if (tpu_ids.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Input TPU List is empty!");
    const int available = get_available_tpu_num();
    for (int id : tpu_ids) {
        if (id < 0 || id >= available) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Can not find tpu '{}'.", id);
    }
    for (int id : tpu_ids) {
        auto worker = std::make_unique<Worker>();
        // sys_out picks SYSO for every engine; otherwise each engine gets DEVIO.
        worker->engine = std::make_unique<Engine>(tqmodel_path, id, sys_out ? SYSO : DEVIO);
        workers_.push_back(std::move(worker));
        device_ids_.push_back(id);
    }

    Engine& first = *workers_.front()->engine;
    const std::vector<std::string> names = first.get_graph_names();
    if (graph_idx < 0 || graph_idx >= static_cast<int>(names.size())) {
        KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "graph_idx error: idx[{}] vs. size[{}]", graph_idx, names.size());
    }
    graph_name_ = names[graph_idx];
    input_names_ = first.get_input_names(graph_name_);
    output_names_ = first.get_output_names(graph_name_);
    if (input_names_.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Graph {} has no input!", graph_name_);

    auto element_count = [](const std::vector<int>& shape) {
        int64_t count = 1;
        for (int dim : shape) count *= dim;
        return count;
    };
    for (const auto& name : input_names_) {
        input_scales_[name] = first.get_input_scale(graph_name_, name);
        input_shapes_[name] = first.get_input_shape(graph_name_, name);
        input_counts_[name] = element_count(input_shapes_[name]);
        input_dtypes_[name] = first.get_input_dtype(graph_name_, name);
    }
    for (const auto& name : output_names_) {
        output_scales_[name] = first.get_output_scale(graph_name_, name);
        output_shapes_[name] = first.get_output_shape(graph_name_, name);
        output_counts_[name] = element_count(output_shapes_[name]);
    }
    const std::vector<int>& first_shape = input_shapes_[input_names_.front()];
    // The leading dimension of the first input, e.g. 4 for [4,3,224,224], or 1 when that shape is
    // empty.
    batch_size_ = first_shape.empty() ? 1 : first_shape.front();
    max_sub_batches_ = available * 8;

    // Threads start last, so graph_name_ and the metadata maps are complete before run_worker
    // reads them. If a thread cannot be created, stop_workers joins those already running, since
    // the destructor will not run for a throwing constructor.
    try {
        for (auto& worker : workers_) {
            Worker* w = worker.get();
            // w stays valid for the thread's lifetime because each Worker is heap-allocated and
            // workers_ only moves the unique_ptr.
            w->thread = std::thread([this, w] { run_worker(*w); });
        }
    } catch (...) {
        stop_workers();
        throw;
    }
}

// Frees the outputs of results filed but never collected. This runs only after the workers are
// joined, so none is still filing.
MultiEngine::MultiEngine_CC::~MultiEngine_CC() {
    stop_workers();
    for (auto& entry : results_) delete_tensors(entry.second.outputs);
}

void MultiEngine::MultiEngine_CC::stop_workers() {
    stop_flag_ = true;
    input_queue_.close(detail::CloseMode::discard);  // items never taken are freed here
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
    }
    result_cond_.notify_all();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

// Returns the failure instead of throwing, so it stays on the worker thread. engine_mutex keeps
// allocation from overlapping inference on the same engine, and a create_mode of -1 lets the IO
// mode decide host memory.
std::exception_ptr MultiEngine::MultiEngine_CC::allocate_inputs(Worker& worker, TensorMap& inputs) {
    try {
        std::lock_guard<std::mutex> lock(worker.engine_mutex);
        inputs = worker.engine->create_input_tensors_map(graph_name_, -1);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void MultiEngine::MultiEngine_CC::run_worker(Worker& worker) {
    TensorMap own_inputs;
    std::exception_ptr setup_error = allocate_inputs(worker, own_inputs);

    // stop_flag_ is checked again after every wake-up, so a worker leaves once the flag is set
    // even if items remain.
    while (!stop_flag_) {
        KOVA_THREAD_TRACE(trace_, "Try Get Data!");
        Item item;
        if (!try_take(item)) {
            KOVA_THREAD_TRACE(trace_, "Buffer Empty, Start waiting...");
            input_queue_.wait_ready();
            continue;
        }
        // Without its input tensors the worker tries again for each item it takes and reports the failure
        // in that item's place, so a passing shortage of device memory fails only the items that met it.
        if (setup_error) setup_error = allocate_inputs(worker, own_inputs);
        Result result;
        if (setup_error) {
            result.error = setup_error;
        } else {
            result = run_item(worker, own_inputs, item);
        }
        // The index is saved because item is replaced with an empty Item, releasing the taken item
        // before its result is filed.
        const size_t index = item.index;
        item = Item();
        file_result(index, std::move(result));
    }

    // The final notify, made under the lock, wakes any collector so it can see stop_flag_ and stop
    // waiting.
    delete_tensors(own_inputs);
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        KOVA_THREAD_TRACE(trace_, "Result notify...");
        result_cond_.notify_all();
    }
    KOVA_THREAD_TRACE(trace_, "ThreadRelease!");
}

bool MultiEngine::MultiEngine_CC::try_take(Item& item) {
    KOVA_THREAD_TRACE(trace_, "get_input_data try lock!");
    const double t0 = get_current_time_us();
    KOVA_THREAD_TRACE(trace_, "Start get_input_data!");
    std::optional<Item> taken = input_queue_.try_pop();
    if (!taken) {
        KOVA_THREAD_TRACE(trace_, "Data buffer is empty!");
        return false;
    }
    item = std::move(*taken);
    KOVA_THREAD_TRACE(trace_, fmt::format("End get_input_data, time use: {:.2f} ms!",
                                          (get_current_time_us() - t0) / 1000));
    return true;
}

MultiEngine::MultiEngine_CC::Result MultiEngine::MultiEngine_CC::run_item(Worker& worker, TensorMap& own_inputs,
                                                                          Item& item) {
    Result result;
    try {
        // Copies each pushed tensor into the worker's own input of the same name through sync_to.
        // Extra names in the item are ignored; a missing or null one throws.
        for (auto& [name, destination] : own_inputs) {
            auto pushed = item.tensors.find(name);
            if (pushed == item.tensors.end() || pushed->second == nullptr) {
                KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Input Tensor map error!");
            }
            pushed->second->sync_to(destination);
        }
        // Owned items have their tensors freed once copied. process pushes items that are not
        // owned, so the caller's tensors are left alone.
        if (item.owned) delete_tensors(item.tensors);
        KOVA_THREAD_TRACE(trace_, "Start Inference!");
        std::lock_guard<std::mutex> lock(worker.engine_mutex);
        // New output tensors are made for each item. On success they pass to the collector inside
        // the result; on failure the catch below frees them.
        result.outputs = worker.engine->create_output_tensors_map(graph_name_, -1);
        worker.engine->process(graph_name_, own_inputs, result.outputs, {});
        KOVA_THREAD_TRACE(trace_, "End Inference!");
    } catch (...) {
        delete_tensors(result.outputs);
        result.error = std::current_exception();
    }
    return result;
}

// Filed by item index, so results may arrive in any order.
void MultiEngine::MultiEngine_CC::file_result(size_t index, Result result) {
    std::lock_guard<std::mutex> lock(result_mutex_);
    results_[index] = std::move(result);
    KOVA_THREAD_TRACE(trace_, "End Merge Result!");
    KOVA_THREAD_TRACE(trace_, "Result notify...");
    result_cond_.notify_all();
}

void MultiEngine::MultiEngine_CC::push(Item item) {
    if (print_flag_) SPDLOG_INFO("process_cond Notify...");
    input_queue_.push(std::move(item));
}

// Counts results until expected have arrived, taking all ready ones in a single swap per wake-up.
// The first error wins: later results are counted and their outputs freed, but none reaches sink,
// and the error is rethrown when the loop ends. If stop_flag_ is set with nothing filed, the loop
// ends early. For example, with expected 3 and index 1 failing, index 2 reaches sink only if it
// was taken before 1.
void MultiEngine::MultiEngine_CC::collect(size_t expected, const ResultSink& sink) {
    std::exception_ptr first_error;
    size_t done = 0;
    while (done < expected) {
        std::map<size_t, Result> ready;
        {
            std::unique_lock<std::mutex> lock(result_mutex_);
            if (print_flag_) SPDLOG_INFO("Start Waiting Result Notify...");
            result_cond_.wait(lock, [this] { return !results_.empty() || stop_flag_; });
            if (results_.empty()) break;
            if (print_flag_) SPDLOG_INFO("Get Result Notify!");
            ready.swap(results_);
        }
        if (print_flag_) SPDLOG_INFO("Start Merage Output...");
        for (auto& [index, result] : ready) {
            ++done;
            if (result.error) {
                if (!first_error) first_error = result.error;
                continue;
            }
            if (!first_error) {
                try {
                    sink(index, result.outputs);
                } catch (...) {
                    first_error = std::current_exception();
                }
            }
            // A sink may empty the map, as process's keep does; delete_tensors then frees nothing.
            delete_tensors(result.outputs);
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

// Only the names the graph needs are checked; extra entries are allowed.
void MultiEngine::MultiEngine_CC::check_input_names(const TensorMap& map) const {
    for (const auto& name : input_names_) {
        auto found = map.find(name);
        if (found == map.end() || found->second == nullptr) {
            KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Input Tensor map error!");
        }
    }
}

// All maps are checked before the first push, so a bad map throws with nothing queued.
std::vector<TensorMap> MultiEngine::MultiEngine_CC::process(std::vector<TensorMap>& maps) {
    std::lock_guard<std::mutex> call(call_mutex_);
    check_no_pending_pushes();
    if (maps.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_OUTPUT, "Input Empty!");
    for (const auto& map : maps) {
        if (map.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "PushData Called With Empty Input!");
        check_input_names(map);
    }
    const size_t count = maps.size();
    size_t pushed = 0;
    std::vector<TensorMap> outputs(count);
    // keep swaps the result into its slot, leaving collect's copy empty so collect's
    // delete_tensors frees nothing the caller receives.
    auto keep = [&outputs](size_t index, TensorMap& result) { outputs[index].swap(result); };
    try {
        for (; pushed < count; ++pushed) {
            if (print_flag_) SPDLOG_INFO("PushData [{}]/[{}]", pushed + 1, count);
            // Items are not owned, so the caller's input tensors must stay alive until this call
            // returns.
            push(Item(pushed, maps[pushed], false));
        }
        collect(count, keep);
    } catch (...) {
        // pushed is below count only when a push threw. Errors from this wait are dropped so that
        // the original exception is the one rethrown.
        if (pushed < count) {
            // Items already queued still finish; wait for them so none outlives this call.
            try {
                collect(pushed, [](size_t, TensorMap&) {});
            } catch (...) {
            }
        }
        // Outputs gathered before the failure are freed; the caller receives none of them.
        for (auto& map : outputs) delete_tensors(map);
        throw;
    }
    return outputs;
}

}  // namespace kova
