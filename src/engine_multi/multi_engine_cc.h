#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_multi/thread_trace.h"
#include "internal/bounded_queue.h"
#include "internal/tensor_map.h"
#include "kova/engine.h"
#include "kova/multi_engine.h"
#include "kova/tensor.h"

namespace kova {

using TensorMap = std::map<std::string, Tensor*>;

class MultiEngine::MultiEngine_CC {
public:
    MultiEngine_CC(const std::string& tqmodel_path, const std::vector<int>& tpu_ids, bool sys_out, int graph_idx);
    ~MultiEngine_CC();

    std::vector<int> get_device_ids() const { return device_ids_; }
    // Runs `query` on the first engine while no worker launches on it.
    template <typename Query>
    auto ask_first_engine(Query query) {
        std::lock_guard<std::mutex> lock(workers_.front()->engine_mutex);
        return query(*workers_.front()->engine);
    }

    void set_print_flag(bool on) { print_flag_ = on; }
    void set_print_time(bool on) { print_time_ = on; }

    std::vector<TensorMap> process(std::vector<TensorMap>& maps);
    std::map<std::string, pybind11::array_t<float>> process(std::map<std::string, pybind11::array_t<float>>& input);

    // Queues one item for GetResultNpy (a copy of the map; its tensors deleted by the worker
    // when `delete_flag`). Returns 0 and queues nothing for an empty map, else 1.
    int PushData(TensorMap& map, bool delete_flag);
    // Waits for every item queued by PushData and returns one float32 array per output, the
    // items' outputs joined in push order (empty when outputs stay on the device). Throws
    // KovaEngineError "Input Empty!" when nothing was pushed; rethrows a worker's failure.
    std::map<std::string, pybind11::array_t<float>> GetResultNpy();
    // The numpy process through split copies of the inputs; same results and errors, except
    // that "Error Tensor map!" names inputs whose sample counts disagree or that are missing,
    // and no sub-batch limit applies.
    std::map<std::string, pybind11::array_t<float>> process_2(std::map<std::string, pybind11::array_t<float>>& input);
    // New zero-filled host tensors, one per graph input, owned by the caller.
    TensorMap create_input_tensors_map_sys() const;
    // Element count of the array (1 without dimensions). Throws KovaEngineError beyond int.
    static int get_nparray_length(const pybind11::array& array);

private:
    // One pushed set of inputs; `owned` items delete their tensors when dropped.
    using Item = PushedTensors<size_t>;
    // The outputs of one item, or the failure that replaced them.
    struct Result {
        TensorMap outputs;
        std::exception_ptr error;
    };
    struct Worker {
        std::unique_ptr<Engine> engine;
        std::mutex engine_mutex;
        std::thread thread;
    };
    using ResultSink = std::function<void(size_t index, TensorMap& outputs)>;

    // Stops every worker and waits for it; queued items stay for the destructor to free.
    void stop_workers();
    void run_worker(Worker& worker);
    // The worker's own input tensors, or the failure to allocate them.
    std::exception_ptr allocate_inputs(Worker& worker, TensorMap& inputs);
    bool try_take(Item& item);
    Result run_item(Worker& worker, TensorMap& own_inputs, Item& item);
    void file_result(size_t index, Result result);

    // Queues one item; its index is its position in the current call.
    void push(Item item);
    // Hands every result of the current call (`expected` items) to `sink` in ascending
    // index order as they arrive, then rethrows the first failure. Outputs the sink
    // leaves in the map are deleted; a throwing sink stops nothing else.
    void collect(size_t expected, const ResultSink& sink);
    // Checks that every graph input is present and non-null; throws "Input Tensor map error!".
    void check_input_names(const TensorMap& map) const;

    TensorMap create_tensors_map(const std::map<std::string, const float*>& sources, int index) const;
    // Copies (float32) or quantises `count` values of input `name` into the tensor's host memory.
    void fill_input_tensor(Tensor& tensor, const std::string& name, const float* src) const;
    // Throws KovaEngineError when input `name` holds fewer values than needed.
    void require_values(const std::string& name, int64_t available, int64_t needed) const;
    // Refuses a process call while items pushed by PushData wait for GetResultNpy.
    void check_no_pending_pushes() const;
    std::map<std::string, pybind11::array_t<float>> create_output_np_map(int k) const;
    // Pushes k sub-batches built by `build(i)` and writes their outputs straight into new
    // arrays of k times the output rows; waits for every pushed one even when failing.
    std::map<std::string, pybind11::array_t<float>> run_sub_batches(int64_t k,
                                                                    const std::function<TensorMap(int)>& build,
                                                                    double t0);

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<int> device_ids_;

    std::mutex call_mutex_;  // one process call at a time
    size_t expected_count_ = 0;  // items pushed by PushData and not yet collected; under call_mutex_
    // Shared by every worker; a stop frees the items never taken.
    detail::BoundedQueue<Item> input_queue_{detail::BoundedQueue<Item>::unbounded};
    std::atomic<bool> stop_flag_{false};

    std::mutex result_mutex_;
    std::condition_variable result_cond_;
    std::map<size_t, Result> results_;

    std::atomic<bool> print_flag_{false};
    std::atomic<bool> print_time_{false};
    ThreadTrace trace_{print_flag_};

    bool sys_out_ = true;
    int max_sub_batches_ = 0;
    int batch_size_ = 0;
    std::string graph_name_;
    std::map<std::string, float> input_scales_, output_scales_;
    std::map<std::string, std::vector<int>> input_shapes_, output_shapes_;
    std::map<std::string, tq_data_type_e> input_dtypes_;
    std::map<std::string, int64_t> input_counts_, output_counts_;
    std::vector<std::string> input_names_, output_names_;
};

}  // namespace kova
