#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bounded_queue.h"
#include "internal/tensor_map.h"
#include "kova/engine.h"
#include "kova/handle.h"
#include "kova/io_mode.h"
#include "kova/tensor.h"

namespace kova {

using TensorMap = std::map<std::string, Tensor*>;
using OwnedTensorMap = std::map<std::string, std::unique_ptr<Tensor>>;

// Wakes result collectors whenever any pipeline makes progress or ends.
class ResultSignal {
public:
    uint64_t generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }
    void notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        cond_.notify_all();
    }
    // Returns once notify() was called after `seen` was read.
    void wait_change(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return generation_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t generation_ = 0;
};

// One pushed item; with `owned` (free_input) its tensors are deleted with it.
using PerfItem = PushedTensors<int>;

// Batch tensors (or output batch tensors) with the data index of every filled slot.
struct PerfBatch {
    std::vector<int> indices;
    OwnedTensorMap tensors;
};

struct PerfResult {
    int index = 0;
    OwnedTensorMap tensors;
};

// One pipeline on one device: its own engine (DEVIO) and merge, inference and split
// threads linked by bounded queues. Results come out in the order of its pushes.
class Perf_single {
public:
    Perf_single(const std::string& tqmodel_path, int dev_id, int max_que_size, int thread_idx, IOMode mode,
                bool free_input, ResultSignal& signal);
    // Stops (if not yet) and waits for the threads; frees whatever is still queued.
    ~Perf_single();
    Perf_single(const Perf_single&) = delete;
    Perf_single& operator=(const Perf_single&) = delete;

    // 0 queued, 1 refused; waits while the input queue is full. The first call starts the threads.
    int PushTensor(int data_index, TensorMap& tensors);
    // 0 result taken (caller owns the tensors), 1 none ready, 2 finished;
    // rethrows a thread's failure once.
    int GetResult(int& data_index, TensorMap& result);
    void SetEnd();
    // Cancels every queue; threads end at their next step.
    void stop();

    // Runs `query` on the engine while no launch uses it.
    template <typename Query>
    auto ask_engine(Query query) {
        std::lock_guard<std::mutex> lock(engine_mutex_);
        return query(*engine_);
    }

private:
    bool check_batchsize(const TensorMap& tensors) const;
    // Why the item does not fit the network; empty when it does.
    std::string item_problem(const TensorMap& tensors);
    void start_threads();
    void mergetensor_thread();
    void inference_thread();
    void split_d2s_thread();
    void merge_item(PerfBatch& batch, PerfItem& item, int slot);
    void record_failure(const char* stage);

    std::unique_ptr<Engine> engine_;
    std::mutex engine_mutex_;
    Handle handle_;
    bool inputs_on_device_ = false;
    bool outputs_on_device_ = false;
    int dev_id_ = 0;
    int thread_idx_ = 0;
    std::string graph_name_;
    int batch_size_ = 1;
    std::vector<std::string> input_names_;
    std::vector<std::vector<int>> input_shapes_;
    std::vector<tq_data_type_e> input_dtypes_;
    std::vector<std::string> output_names_;
    std::vector<std::vector<int>> output_shapes_;
    std::vector<tq_data_type_e> output_dtypes_;
    bool free_input_ = false;
    ResultSignal& signal_;

    // Each stage closes its output (drain) when it ends; stop() discards everything queued.
    detail::BoundedQueue<PerfItem> ost_queue_;
    detail::BoundedQueue<PerfBatch> inference_queue_;
    detail::BoundedQueue<PerfBatch> output_queue_;
    detail::BoundedQueue<PerfResult> result_queue_;

    std::mutex state_mutex_;  // threads_started_, end_flag_
    bool threads_started_ = false;
    bool end_flag_ = false;
    std::vector<std::thread> threads_;

    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    bool failure_reported_ = false;
};

}  // namespace kova
