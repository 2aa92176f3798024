/*
 * Allocates the graph's tensors for an IO mode and builds the runtime descriptors that point at
 * them. `alloc_tensors` makes every input and output tensor, fills a descriptor per network
 * position with dtype, device memory and input dims, and only then swaps everything into the
 * graph. `map_input_tensors`, `map_output_tensors` and `map_input_shapes` also serve reshapes and
 * input resets, writing into the graph's current descriptors. `reset_input_tensor` points one
 * input at caller memory under its current shape and then re-maps the inputs, because the tensor's
 * device memory may have moved.
 */
#include <spdlog/spdlog.h>

#include <algorithm>

#include "graph/graph_cc.h"
#include "internal/dtype.h"
#include "internal/io_mode_sides.h"
#include "internal/refusal_text.h"
#include "internal/tensor_map.h"
#include "kova/status.h"

namespace kova {

// Used only in allocation error text; for example a shape of [2,3,4] gives 24 elements times
// `dtype_size` of the dtype.
int64_t shape_bytes(tq_data_type_e dtype, const std::vector<int>& shape) {
    int64_t count = 1;
    for (int d : shape) count *= d;
    return count * detail::dtype_size(dtype);
}

// Only runtime allocation errors are rewrapped, gaining the network, the side, the tensor name and
// the byte size; any other exception passes through unchanged.
std::unique_ptr<Tensor> Graph::Graph_CC::make_tensor(const Handle& handle, const char* side, const std::string& name,
                                                     const std::vector<int>& shape, tq_data_type_e dtype,
                                                     bool host) const {
    try {
        return std::make_unique<Tensor>(handle, shape, dtype, host, true);
    } catch (const KovaRuntimeError& e) {
        throw KovaRuntimeError(detail::with_reason(e.what(), fmt::format("network \"{}\", {} \"{}\", {} bytes",
                                                                        graph_name_, side, name,
                                                                        shape_bytes(dtype, shape))));
    }
}

int Graph::Graph_CC::alloc_tensors(IOMode mode, ShapeMap* input_shapes, ShapeMap* output_shapes) {
    // Everything for the new mode is built aside and taken over only once it all exists, so a failure
    // leaves the graph as it was: its mode, its tensors and their descriptors.
    const Handle handle(raw_handle_);
    std::map<std::string, std::unique_ptr<Tensor>> inputs;
    for (const auto& [name, shape] : *input_shapes) {
        // Whether the tensor gets host memory depends on the mode's input side, and the same holds
        // for outputs below.
        inputs[name] = make_tensor(handle, "input", name, shape, input_dtype(name), detail::host_inputs(mode));
    }
    std::map<std::string, std::unique_ptr<Tensor>> outputs;
    for (const auto& [name, shape] : *output_shapes) {
        outputs[name] = make_tensor(handle, "output", name, shape, output_dtype(name), detail::host_outputs(mode));
    }
    // Sized to the network's full input and output counts, so names missing from the shape maps
    // keep default descriptors at their positions.
    std::vector<tq_tensor_t> input_descriptors(input_index_.size());
    std::vector<tq_tensor_t> output_descriptors(output_index_.size());
    map_input_tensors(pointers_of(inputs), input_descriptors);
    map_output_tensors(pointers_of(outputs), output_descriptors);
    // Dims are written after the memory mapping into the same new descriptors, so the runtime sees
    // both before any commit.
    map_input_shapes(*input_shapes, input_descriptors);

    io_mode_ = mode;
    input_tensors_ = std::move(inputs);
    output_tensors_ = std::move(outputs);
    input_tq_tensors_ = std::move(input_descriptors);
    output_tq_tensors_ = std::move(output_descriptors);
    // Only the pointers are kept; reshapes and input resets read these maps again later.
    input_shape_map_ = input_shapes;
    output_shape_map_ = output_shapes;
    return 0;
}

void Graph::Graph_CC::map_input_tensors(const std::map<std::string, Tensor*>& tensors,
                                        std::vector<tq_tensor_t>& descriptors) {
    for (const auto& [name, tensor] : tensors) {
        // `at` throws for a name the network does not have, which happens before the commit and so
        // leaves the graph unchanged.
        tq_tensor_t& descriptor = descriptors.at(input_index_.at(name));
        descriptor.dtype = input_dtype(name);
        descriptor.store_mode = 0;
        descriptor.device_mem = tensor->dev_data();
    }
}

void Graph::Graph_CC::map_output_tensors(const std::map<std::string, Tensor*>& tensors,
                                         std::vector<tq_tensor_t>& descriptors) {
    for (const auto& [name, tensor] : tensors) {
        tq_tensor_t& descriptor = descriptors.at(output_index_.at(name));
        descriptor.dtype = output_dtype(name);
        descriptor.store_mode = 0;
        descriptor.device_mem = tensor->dev_data();
        // Each output descriptor's device memory is invalidated right after it is mapped.
        tq_mem_invalidate_device_mem(raw_handle_, &descriptor.device_mem);
    }
}

void Graph::Graph_CC::map_input_shapes(const ShapeMap& shapes, std::vector<tq_tensor_t>& descriptors) {
    for (const auto& [name, shape] : shapes) {
        auto index = input_index_.find(name);
        // Shape entries naming no network input are skipped rather than refused.
        if (index == input_index_.end()) continue;
        // The descriptor holds a fixed array of `TQ_MAX_DIMS` dims, so a longer shape is refused
        // before the copy.
        if (shape.size() > TQ_MAX_DIMS) {
            SPDLOG_ERROR("Input tensor {} of {} has {} dimensions, at most {} are supported", name, graph_name_,
                         shape.size(), TQ_MAX_DIMS);
            throw KovaEngineError("bad input");
        }
        tq_tensor_t& descriptor = descriptors.at(index->second);
        descriptor.shape.dim_count = static_cast<int>(shape.size());
        std::copy(shape.begin(), shape.end(), descriptor.shape.dims);
    }
}

void Graph::Graph_CC::reset_input_tensor(const std::string& name, void* data) {
    auto it = input_tensors_.find(name);
    // The tensor must exist and the allocation's shape map must still be held and name it; after
    // `free` every name is refused.
    if (it == input_tensors_.end() || input_shape_map_ == nullptr || input_shape_map_->count(name) == 0) {
        SPDLOG_ERROR("Invalid input tensor name: {}", name);
        throw KovaEngineError("Graph related error!");
    }
    std::vector<int> shape = input_shape_map_->at(name);
    // The current shape from the map is passed along so the tensor can size its reset data.
    it->second->reset_sys_data(data, shape);
    // A new shape may have moved the tensor's device memory.
    map_input_tensors(own_inputs(), input_tq_tensors_);
}

}  // namespace kova
