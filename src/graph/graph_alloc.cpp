#include <spdlog/spdlog.h>

#include <algorithm>

#include "graph/graph_cc.h"
#include "internal/dtype.h"
#include "kova/status.h"

namespace kova {

int64_t shape_bytes(tq_data_type_e dtype, const std::vector<int>& shape) {
    int64_t count = 1;
    for (int d : shape) count *= d;
    return count * detail::dtype_size(dtype);
}

int Graph::Graph_CC::alloc_tensors(IOMode mode, ShapeMap* input_shapes, ShapeMap* output_shapes) {
    // Reallocation (a new IO mode) starts from nothing, so no tensor is leaked or mixed.
    free();
    io_mode_ = mode;
    const Handle handle(raw_handle_);
    input_tq_tensors_.assign(input_index_.size(), tq_tensor_t{});
    for (const auto& [name, shape] : *input_shapes) {
        input_tensors_[name] = std::make_unique<Tensor>(handle, shape, input_dtype(name), inputs_have_host_memory(),
                                                        true);
    }
    output_tq_tensors_.assign(output_index_.size(), tq_tensor_t{});
    for (const auto& [name, shape] : *output_shapes) {
        output_tensors_[name] = std::make_unique<Tensor>(handle, shape, output_dtype(name),
                                                         outputs_have_host_memory(), true);
    }
    map_input_tensors(own_inputs(), input_tq_tensors_);
    map_output_tensors(own_outputs(), output_tq_tensors_);
    input_shape_map_ = input_shapes;
    map_input_shapes(*input_shape_map_, input_tq_tensors_);
    output_shape_map_ = output_shapes;
    return 0;
}

void Graph::Graph_CC::map_input_tensors(const std::map<std::string, Tensor*>& tensors,
                                        std::vector<tq_tensor_t>& descriptors) {
    for (const auto& [name, tensor] : tensors) {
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
        tq_mem_invalidate_device_mem(raw_handle_, &descriptor.device_mem);
    }
}

void Graph::Graph_CC::map_input_shapes(const ShapeMap& shapes, std::vector<tq_tensor_t>& descriptors) {
    for (const auto& [name, shape] : shapes) {
        auto index = input_index_.find(name);
        if (index == input_index_.end()) continue;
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
    if (it == input_tensors_.end() || input_shape_map_ == nullptr || input_shape_map_->count(name) == 0) {
        SPDLOG_ERROR("Invalid input tensor name: {}", name);
        throw KovaEngineError("Graph related error!");
    }
    std::vector<int> shape = input_shape_map_->at(name);
    it->second->reset_sys_data(data, shape);
    // A new shape may have moved the tensor's device memory.
    map_input_tensors(own_inputs(), input_tq_tensors_);
}

}  // namespace kova
