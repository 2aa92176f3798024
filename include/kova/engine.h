#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kova/export.h"
#include "kova/graph.h"
#include "kova/io_mode.h"
#include "tq/tqlib.h"

namespace kova {

class Handle;
class Tensor;

using TensorRefMap = std::map<std::string, Tensor&>;

// One network runtime on one device with one Graph per loaded network.
// Unknown graph names are refused with KovaEngineError "invalid argument".
// Calls on one graph are serialised; the tensor-map forms of `process` touch no
// Python object and may run without the interpreter lock.
class KOVA_API Engine {
public:
    // Runtime only, default IO mode DEVIO; throw KovaEngineError "Engine related error".
    explicit Engine(int dev_id);
    explicit Engine(const Handle& handle);
    // Load a model file and allocate all its graphs for `mode`; throw KovaEngineError
    // "Engine related error" or "invalid tqmodel" followed by why the file was refused
    // ("invalid tqmodel: network \"x\": stage 1: ...").
    Engine(const std::string& tqmodel_path, int dev_id, IOMode mode);
    Engine(const std::string& tqmodel_path, const Handle& handle, IOMode mode);
    // The same from a model held in memory (copied by the runtime).
    Engine(const void* tqmodel_data, size_t tqmodel_size, int dev_id, IOMode mode);
    Engine(const void* tqmodel_data, size_t tqmodel_size, const Handle& handle, IOMode mode);
    // The same from Python bytes (interpreter lock held); a size other than the
    // length throws KovaEngineError "invalid argument".
    Engine(pybind11::bytes& tqmodel_bytes, int tqmodel_size, int dev_id, IOMode mode);
    Engine(pybind11::bytes& tqmodel_bytes, int tqmodel_size, const Handle& handle, IOMode mode);
    // Releases the graphs, then the runtime, then the device.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // True when the model loaded and added networks; their graphs are registered, not allocated.
    bool load(const std::string& tqmodel_path);
    bool load(const void* tqmodel_data, size_t tqmodel_size);
    bool load(pybind11::bytes& tqmodel_bytes, int tqmodel_size);

    // The engine's device handle (owned by the engine).
    Handle& get_handle();
    int get_device_id();
    // Names of all loaded networks, in the runtime's order.
    std::vector<std::string> get_graph_names();
    // Records the graph's own IO mode; throws KovaEngineError "Engine related error"
    // when the graph was allocated on its own under another mode.
    void set_io_mode(const std::string& graph_name, IOMode mode);
    bool graph_is_dynamic(const std::string& graph_name);
    std::vector<std::string> get_input_names(const std::string& graph_name);
    std::vector<std::string> get_output_names(const std::string& graph_name);
    // Per tensor the element-wise maximum of its shape over the network's stages.
    std::map<std::string, std::vector<int>> get_max_input_shapes(const std::string& graph_name);
    std::map<std::string, std::vector<int>> get_max_output_shapes(const std::string& graph_name);
    // Current shape; empty for unknown names.
    std::vector<int> get_input_shape(const std::string& graph_name, const std::string& tensor_name);
    std::vector<int> get_output_shape(const std::string& graph_name, const std::string& tensor_name);
    // Element type; TQ_FLOAT32 for unknown names.
    tq_data_type_e get_input_dtype(const std::string& graph_name, const std::string& tensor_name);
    tq_data_type_e get_output_dtype(const std::string& graph_name, const std::string& tensor_name);
    // Quantisation scale; 0.0 for unknown names.
    float get_input_scale(const std::string& graph_name, const std::string& tensor_name);
    float get_output_scale(const std::string& graph_name, const std::string& tensor_name);
    // The graph's own tensor (owned by the graph), null before allocation.
    Tensor* get_input_tensor(const std::string& graph_name, const std::string& tensor_name);
    Tensor* get_output_tensor(const std::string& graph_name, const std::string& tensor_name);
    // New tensors owned by the caller (delete them): mode 0 host memory only, 1 device
    // memory only, other values device memory plus host memory by the default IO mode.
    // Inputs at their current shapes, outputs at their maximum shapes.
    std::map<std::string, Tensor*> create_input_tensors_map(const std::string& graph_name, int create_mode = -1);
    std::map<std::string, Tensor*> create_output_tensors_map(const std::string& graph_name, int create_mode = -1);

    // Validates and adopts new input shapes; 0, or throws KovaEngineError "bad input".
    int reshape(const std::string& graph_name, std::map<std::string, std::vector<int>>& input_shapes);

    // Runs the graph on float32 arrays (interpreter lock held) and returns new float32
    // arrays of the outputs, integer outputs scaled; needs IO mode SYSIO.
    std::map<std::string, pybind11::array_t<float>> process(
        const std::string& graph_name, std::map<std::string, pybind11::array_t<float, 16>>& input_tensors,
        std::vector<int> core_list = {});
    // Run on the caller's tensors (exactly the graph's inputs and outputs) and record
    // the reported output shapes; throw KovaEngineError "bad input"/"bad output".
    void process(const std::string& graph_name, std::map<std::string, Tensor*>& input,
                 std::map<std::string, Tensor*>& output, std::vector<int> core_list = {});
    void process(const std::string& graph_name, std::map<std::string, Tensor*>& input,
                 std::map<std::string, std::vector<int>>& input_shapes, std::map<std::string, Tensor*>& output,
                 std::vector<int> core_list = {});
    void process(const std::string& graph_name, TensorRefMap& input, TensorRefMap& output,
                 std::vector<int> core_list = {});
    void process(const std::string& graph_name, TensorRefMap& input,
                 std::map<std::string, std::vector<int>>& input_shapes, TensorRefMap& output,
                 std::vector<int> core_list = {});
    // Reshapes to `input_shapes`, copies float32 `input_data` into the own inputs and
    // runs; the results stay in the own output tensors.
    void process(const std::string& graph_name, std::map<std::string, std::vector<int>>& input_shapes,
                 std::map<std::string, void*>& input_data, std::vector<int> core_list = {});
    // Runs the graph on its own tensors as they stand.
    void process(const std::string& graph_name, std::vector<int> core_list);

    // Converts `src` (current shape) into the own input's element type with its scale.
    void scale_input_tensor(const std::string& graph_name, const std::string& input_name, float* src);
    // Reads the own output (current shape) into `dst` as float, scaled.
    void scale_output_tensor(const std::string& graph_name, const std::string& output_name, float* dst);

    // dst[i] = round(src[i] * scale), half to even, clamped to the type's range; NaN gives 0.
    void scale_fp32_to_int8(float* src, int8_t* dst, float scale, int size);
    void scale_fp32_to_uint8(float* src, uint8_t* dst, float scale, int size);
    // dst[i] = round(src[i] * scale), half away from zero, saturated; NaN gives INT32_MIN.
    void scale_fp32_to_int32(float* src, int32_t* dst, float scale, int size);
    // dst[i] = float(src[i]) * scale.
    void scale_int8_to_fp32(int8_t* src, float* dst, float scale, int size);
    void scale_uint8_to_fp32(uint8_t* src, float* dst, float scale, int size);
    void scale_int32_to_fp32(int32_t* src, float* dst, float scale, int size);

    class Engine_CC;

private:
    std::unique_ptr<Engine_CC> _impl;
};

}  // namespace kova
