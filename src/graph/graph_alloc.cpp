#include <spdlog/spdlog.h>

#include <algorithm>

#include "graph/graph_cc.h"
#include "internal/dtype.h"
#include "internal/refusal_text.h"
#include "kova/status.h"

namespace kova {

int64_t shape_bytes(tq_data_type_e dtype, const std::vector<int>& shape) {
    int64_t count = 1;
    for (int d : shape) count *= d;
    return count * detail::dtype_size(dtype);
}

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
    // Reallocation (a new IO mode) starts from nothing, so no tensor is leaked or mixed; the new tensors
    // are kept only once all exist, so a failure leaves the graph without any.
    free();
    io_mode_ = mode;
    const Handle handle(raw_handle_);
    std::map<std::string, std::unique_ptr<Tensor>> inputs;
    for (const auto& [name, shape] : *input_shapes) {
        inputs[name] = make_tensor(handle, "input", name, shape, input_dtype(name), inputs_have_host_memory());
    }
    std::map<std::string, std::unique_ptr<Tensor>> outputs;
    for (const auto& [name, shape] : *output_shapes) {
        outputs[name] = make_tensor(handle, "output", name, shape, output_dtype(name), outputs_have_host_memory());
    }
    input_tensors_ = std::move(inputs);
    output_tensors_ = std::move(outputs);
    input_tq_tensors_.assign(input_index_.size(), tq_tensor_t{});
    output_tq_tensors_.assign(output_index_.size(), tq_tensor_t{});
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
