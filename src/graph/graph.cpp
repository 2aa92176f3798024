/*
 * Wraps one network loaded in the runtime and gives named access to its allocated input and output
 * tensors. Construction reads the network's input and output names and records each one's
 * position, which later selects the descriptor slot that name uses. Tensors come only from
 * `alloc_tensors`; `free` and the destructor drop them, after which the tensor getters return null
 * and reshapes do nothing. The dtype maps given to `init_dtypes` and the shape maps given to
 * `alloc_tensors` are held as pointers and read later, so they must outlive the graph's use of
 * them, and `init_dtypes` must come before any allocation.
 */
#include <spdlog/spdlog.h>

#include "graph/graph_cc.h"
#include "internal/tensor_map.h"
#include "kova/status.h"

namespace kova {

Graph::Graph_CC::Graph_CC(tq_handle_t handle, void* p_tqrt, const std::string& graph_name)
    : graph_name_(graph_name), raw_handle_(handle), runtime_(p_tqrt) {}

void Graph::Graph_CC::init_graph_info() {
    // The runtime is asked by network name; a name the runtime has not loaded yields null and the
    // graph refuses to exist.
    const tq_network_info_t* info = tqrt_get_network_info(runtime_, graph_name_.c_str());
    if (info == nullptr) {
        SPDLOG_ERROR("Network {} is not loaded in the runtime", graph_name_);
        throw KovaEngineError("Graph related error!");
    }
    // Each name maps to its position in the runtime's list, so descriptor vectors line up with the
    // network's own order.
    for (int i = 0; i < info->input_count; ++i) input_index_[info->input_names[i]] = i;
    for (int i = 0; i < info->output_count; ++i) output_index_[info->output_names[i]] = i;
}

// The null-runtime check comes before `init_graph_info` so no lookup ever runs on a null runtime.
Graph::Graph(tq_handle_t handle, void* p_tqrt, const std::string& graph_name)
    : _impl(std::make_unique<Graph_CC>(handle, p_tqrt, graph_name)) {
    if (p_tqrt == nullptr) {
        SPDLOG_ERROR("Error while constructing Graph: tqruntime is null");
        throw KovaEngineError("Graph related error!");
    }
    _impl->init_graph_info();
}

// Destruction frees every tensor and forgets the shape maps.
Graph::~Graph() { free(); }

// Only the pointers are stored; every later dtype lookup reads the caller's maps, so edits made to
// them after this call take effect.
void Graph::init_dtypes(DtypeMap* input_dtypes, DtypeMap* output_dtypes) {
    _impl->input_dtype_map_ = input_dtypes;
    _impl->output_dtype_map_ = output_dtypes;
}

void Graph::set_io_mode(IOMode mode) { _impl->io_mode_ = mode; }

IOMode Graph::get_io_mode() const { return _impl->io_mode_; }

int Graph::alloc_tensors(IOMode mode, ShapeMap* input_shapes, ShapeMap* output_shapes) {
    return _impl->alloc_tensors(mode, input_shapes, output_shapes);
}

void Graph::reshape() {
    if (_impl->input_shape_map_ == nullptr) return;  // nothing allocated yet; launches map shapes again
    // Rewrites the dims of the current input descriptors from the map given at allocation, so
    // changes made to that map since then reach the next launch.
    _impl->map_input_shapes(*_impl->input_shape_map_, _impl->input_tq_tensors_);
}

void Graph::reset_input_tensor(const std::string& name, void* data) { _impl->reset_input_tensor(name, data); }

// The core list is ignored; the launch uses the graph's own tensors.
void Graph::inference(const std::vector<int>&) { _impl->inference_own(); }

ShapeMap Graph::inference(const TensorPtrMap& inputs, const ShapeMap& input_shapes, const TensorPtrMap& outputs,
                          const std::vector<int>&) {
    return _impl->inference_caller(inputs, input_shapes, outputs);
}

ShapeMap Graph::inference(const TensorPtrMap& inputs, const TensorPtrMap& outputs, const std::vector<int>& core_list) {
    // Input shapes are read from the input tensors themselves.
    return inference(inputs, shapes_of(inputs), outputs, core_list);
}

Tensor* Graph::get_input_tensor(const std::string& name) { return _impl->get_input_tensor(name); }

Tensor* Graph::get_output_tensor(const std::string& name) { return _impl->get_output_tensor(name); }

void Graph::free() { _impl->free(); }

Tensor* Graph::Graph_CC::get_input_tensor(const std::string& name) {
    // A name the network lacks throws, while a valid name with no allocated tensor yields null.
    if (input_index_.count(name) == 0) {
        SPDLOG_ERROR("Invalid input tensor name: {}", name);
        throw KovaEngineError("Graph related error!");
    }
    auto it = input_tensors_.find(name);
    return it == input_tensors_.end() ? nullptr : it->second.get();
}

Tensor* Graph::Graph_CC::get_output_tensor(const std::string& name) {
    if (output_index_.count(name) == 0) {
        SPDLOG_ERROR("Invalid output tensor name: {}", name);
        throw KovaEngineError("Graph related error!");
    }
    auto it = output_tensors_.find(name);
    return it == output_tensors_.end() ? nullptr : it->second.get();
}

// Descriptors go together with the tensors they point into, so none are left pointing at freed
// memory.
void Graph::Graph_CC::free() {
    input_tensors_.clear();
    output_tensors_.clear();
    input_tq_tensors_.clear();
    output_tq_tensors_.clear();
    // Without tensors there are no current shapes: launches and reshapes refuse until the next allocation.
    input_shape_map_ = nullptr;
    output_shape_map_ = nullptr;
}

tq_data_type_e Graph::Graph_CC::input_dtype(const std::string& name) const { return input_dtype_map_->at(name); }

tq_data_type_e Graph::Graph_CC::output_dtype(const std::string& name) const { return output_dtype_map_->at(name); }

std::map<std::string, Tensor*> Graph::Graph_CC::own_inputs() const { return pointers_of(input_tensors_); }

std::map<std::string, Tensor*> Graph::Graph_CC::own_outputs() const { return pointers_of(output_tensors_); }

}  // namespace kova
