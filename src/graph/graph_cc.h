#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/io_mode_sides.h"
#include "kova/graph.h"
#include "kova/tensor.h"
#include "tq/tqrt.h"

namespace kova {

// State of one graph. Descriptors sit at the position the index maps give for
// each name; the own descriptors point at the own tensors' device memory.
class Graph::Graph_CC {
public:
    Graph_CC(tq_handle_t handle, void* p_tqrt, const std::string& graph_name);
    virtual ~Graph_CC() = default;

    void init_graph_info();
    int alloc_tensors(IOMode mode, ShapeMap* input_shapes, ShapeMap* output_shapes);
    // One of the network's tensors in device memory (mapped as host memory when `host`); a failure to
    // get or map it adds which network, which tensor (`side` "input" or "output") and how many bytes.
    std::unique_ptr<Tensor> make_tensor(const Handle& handle, const char* side, const std::string& name,
                                        const std::vector<int>& shape, tq_data_type_e dtype, bool host) const;
    void reset_input_tensor(const std::string& name, void* data);
    void inference_own();
    ShapeMap inference_caller(const TensorPtrMap& inputs, const ShapeMap& input_shapes,
                              const TensorPtrMap& outputs);
    Tensor* get_input_tensor(const std::string& name);
    Tensor* get_output_tensor(const std::string& name);
    void free();

    void map_input_tensors(const std::map<std::string, Tensor*>& tensors, std::vector<tq_tensor_t>& descriptors);
    void map_output_tensors(const std::map<std::string, Tensor*>& tensors, std::vector<tq_tensor_t>& descriptors);
    void map_input_shapes(const ShapeMap& shapes, std::vector<tq_tensor_t>& descriptors);
    void input_s2d(const std::map<std::string, Tensor*>& tensors, const ShapeMap& shapes);
    void output_d2s(const std::map<std::string, Tensor*>& tensors, const std::vector<tq_tensor_t>& descriptors,
                    ShapeMap& shapes);
    // Launches and waits; throws KovaEngineError when the runtime refuses.
    void launch(const std::vector<tq_tensor_t>& inputs, std::vector<tq_tensor_t>& outputs);
    void dump_io_tensors(const std::string& prefix, const std::vector<tq_tensor_t>& inputs,
                         const std::vector<tq_tensor_t>& outputs);
    void dump_descriptor(const tq_tensor_t& descriptor, const std::string& file_name, const char* step);

    bool inputs_have_host_memory() const { return detail::host_inputs(io_mode_); }
    bool outputs_have_host_memory() const { return detail::host_outputs(io_mode_); }
    std::map<std::string, Tensor*> own_inputs() const;
    std::map<std::string, Tensor*> own_outputs() const;
    tq_data_type_e input_dtype(const std::string& name) const;
    tq_data_type_e output_dtype(const std::string& name) const;

    std::string graph_name_;
    IOMode io_mode_ = DEVIO;
    tq_handle_t raw_handle_;
    void* runtime_;
    DtypeMap* input_dtype_map_ = nullptr;
    DtypeMap* output_dtype_map_ = nullptr;
    std::map<std::string, size_t> input_index_;
    std::map<std::string, size_t> output_index_;
    std::vector<tq_tensor_t> input_tq_tensors_;
    std::vector<tq_tensor_t> output_tq_tensors_;
    std::map<std::string, std::unique_ptr<Tensor>> input_tensors_;
    std::map<std::string, std::unique_ptr<Tensor>> output_tensors_;
    ShapeMap* input_shape_map_ = nullptr;
    ShapeMap* output_shape_map_ = nullptr;
};

// Byte count of `shape` in elements of `dtype` (1 element for an empty shape).
int64_t shape_bytes(tq_data_type_e dtype, const std::vector<int>& shape);

}  // namespace kova
