#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kova/export.h"
#include "kova/io_mode.h"
#include "kova/tensor_with_name.h"
#include "tq/tq_types.h"

namespace kova {

// Throughput pipeline: `thread_count` pipelines per device, each with its own Engine
// and merge, inference and split threads. Single items (first dimension 1) are merged
// into batches on the device, run, and split back into single results that carry the
// caller's data index. Pushes and result collection may come from several threads;
// no method touches Python objects.
class KOVA_API Perf {
public:
    // Builds the pipelines (no thread starts yet); engine failures throw through and
    // release the pipelines already built. `mode` says whether pushed inputs and returned
    // results live in host memory (SYSI/SYSIO inputs, SYSO/SYSIO results) or on the device.
    // With `free_input` the pipeline deletes every accepted input tensor once merged.
    Perf(const std::string& tqmodel_path, std::vector<int> tpu_ids, int max_que_size, IOMode mode = SYSO,
         int thread_count = 2, bool free_input = false);
    // Stops every pipeline, waits for its threads and frees everything still in flight.
    ~Perf();
    Perf(const Perf&) = delete;
    Perf& operator=(const Perf&) = delete;

    // Queues one item for the pipeline of its first tensor's device (slots in rotation);
    // waits while that pipeline's input queue is full. 0 queued; 1 refused (a first
    // dimension other than 1, names, types, shapes or memory that do not fit the network,
    // a null tensor, input already ended, or the pipeline stopped or failed); 2 empty item;
    // 3 no pipeline on that device. The tensors stay the caller's unless `free_input`.
    int PushTensor(int data_index, std::vector<TensorPTRWithName>& data);
    // Declares the end of input; a last incomplete batch still runs.
    void SetEnd();
    // Waits for the next result of any pipeline (visited in rotation): the data index and
    // one record per output in name order, tensors owned by the caller (ReleaseTensorPtr).
    // (-1, empty) once every pipeline has ended and been drained. A pipeline whose thread
    // failed raises that failure here, once, after its earlier results.
    std::tuple<int, std::vector<TensorPTRWithName>> GetResult();

    // Answers of the first pipeline's engine; throw KovaEngineError "Can not find any
    // engine!" when there is no pipeline.
    std::vector<std::string> get_graph_names();
    std::vector<std::string> get_input_names(const std::string& graph_name);
    std::vector<std::string> get_output_names(const std::string& graph_name);
    std::vector<int> get_input_shape(const std::string& graph_name, const std::string& tensor_name);
    std::vector<int> get_output_shape(const std::string& graph_name, const std::string& tensor_name);
    float get_input_scale(const std::string& graph_name, const std::string& tensor_name);
    tq_data_type_e get_input_dtype(const std::string& graph_name, const std::string& tensor_name);

    class Perf_CC;

private:
    std::unique_ptr<Perf_CC> _impl;
};

// Serialises the lines of PrintThreadLog_Perf across the process.
KOVA_API extern std::mutex perf_print_flag_;

// Writes "# File[file:line], Thread[id], message" and a line end to standard output and
// flushes it, holding perf_print_flag_ for the whole line.
KOVA_API void PrintThreadLog_Perf(std::string file, int line, std::string message);

}  // namespace kova
