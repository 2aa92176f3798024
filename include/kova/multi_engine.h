#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "kova/export.h"
#include "tq/tq_types.h"

namespace kova {

class Tensor;

// One network on several TPUs: one Engine and one worker thread per listed TPU id,
// fed from one first-in-first-out queue; whichever worker is free takes the next item.
// `process` calls are serialised; results always come back in input order.
// Setup and input failures throw the class of their status code (KovaEngineError),
// with the status code in the message; a worker's failure is raised by the `process`
// call that waits for it, after every item of that call has finished.
class KOVA_API MultiEngine {
public:
    // Loads the model once per id (SYSO when `sys_out`, else DEVIO) and starts the workers.
    // Throws KovaEngineError on an empty or unknown id list or a bad `graph_idx`, and
    // passes engine construction failures through; nothing stays allocated then.
    MultiEngine(const std::string& tqmodel_path, std::vector<int> tpu_ids, bool sys_out = true, int graph_idx = 0);
    // Stops and waits for the workers, then frees the engines and anything still queued.
    ~MultiEngine();
    MultiEngine(const MultiEngine&) = delete;
    MultiEngine& operator=(const MultiEngine&) = delete;

    // The TPU id of each engine, in the caller's order (repeats kept).
    std::vector<int> get_device_ids();
    // Answers of the first engine, as Engine gives them.
    std::vector<std::string> get_graph_names();
    std::vector<std::string> get_input_names(const std::string& graph_name);
    std::vector<std::string> get_output_names(const std::string& graph_name);
    std::vector<int> get_input_shape(const std::string& graph_name, const std::string& tensor_name);
    std::vector<int> get_output_shape(const std::string& graph_name, const std::string& tensor_name);
    float get_input_scale(const std::string& graph_name, const std::string& tensor_name);
    tq_data_type_e get_input_dtype(const std::string& graph_name, const std::string& tensor_name);

    // Worker trace lines and progress logs on or off.
    void set_print_flag(bool print_flag);
    // Timing lines of the numpy form on or off (independent of the process-wide switch).
    void set_print_time(bool print_time);

    // Runs every map (input name to tensor, read but never freed) as one launch; entry i of
    // the result holds new output tensors of map i, owned by the caller. Throws
    // KovaEngineError "Input Empty!" for an empty list and "Input Tensor map error!" for a
    // map that lacks one of the graph's inputs.
    std::vector<std::map<std::string, Tensor*>> process(std::vector<std::map<std::string, Tensor*>>& input_tensors);
    // Splits float32 arrays of N samples into N / batch-size sub-batches, runs them on all
    // TPUs and returns new float32 arrays of the whole batch (zeros when outputs stay on the
    // device). Needs the interpreter lock. Throws KovaEngineError "Batch Size not support!"
    // or "Input batch size is too Large, ..." for batches it cannot split.
    std::map<std::string, pybind11::array_t<float>> process(
        std::map<std::string, pybind11::array_t<float>>& input_tensors);

    class MultiEngine_CC;

private:
    std::unique_ptr<MultiEngine_CC> _impl;
};

// A new Python list holding the values in order.
KOVA_API pybind11::list convert_intv_to_pylist(const std::vector<int>& values);

// n new float32 arrays, piece i a copy of the i-th of n equal runs of rows of `array`.
// Throws KovaEngineError "Batch Size not support!" when the rows do not divide into n runs
// (n of 0 only for an array without rows, which gives no piece). Needs the interpreter lock.
KOVA_API std::vector<pybind11::array_t<float>> split_np_array(const pybind11::array_t<float>& array, int n);
// A new float32 array joining arrays of one shape along dimension 0, in list order. Throws
// KovaEngineError on an empty list, an array without dimensions or differing shapes.
KOVA_API pybind11::array_t<float> merage_np_array(const std::vector<pybind11::array_t<float>>& arrays);

}  // namespace kova
