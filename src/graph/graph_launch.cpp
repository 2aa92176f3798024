/*
 * Runs one inference of a graph, either on the tensors the graph owns (inference_own) or on
 * tensors a caller supplies by name (inference_caller). Both fill the runtime descriptors with the
 * input shapes and copy host input memory to the device when the IO mode gives inputs host memory.
 * They then launch and wait, optionally dump every descriptor, and read back the shapes the
 * runtime wrote into the output descriptors. Copies move only the bytes the current shape needs,
 * checked against each tensor's size, so a tensor may be larger than the shape in use.
 */
#include <spdlog/spdlog.h>

#include <cstdio>
#include <limits>

#include "graph/graph_cc.h"
#include "internal/safe_name.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

// The byte count as the tensors' partial copies take it, refused when the tensor is smaller.
int checked_copy_bytes(const Tensor& tensor, int64_t bytes, const std::string& name, const char* error) {
    // Refused when the shape needs more bytes than the tensor holds, or more than an int can
    // carry, since the partial copies take an int count; for example, a 1000-byte tensor whose
    // shape needs 1200 bytes is refused.
    if (bytes > tensor.nbytes() || bytes > std::numeric_limits<int>::max()) {
        SPDLOG_ERROR("Tensor {} holds {} bytes, its shape needs {}", name, tensor.nbytes(), bytes);
        throw KovaEngineError(error);
    }
    return static_cast<int>(bytes);
}

std::vector<int> descriptor_shape(const tq_tensor_t& descriptor) {
    return std::vector<int>(descriptor.shape.dims, descriptor.shape.dims + descriptor.shape.dim_count);
}

// Caller maps must name exactly the network's tensors, each with a tensor.
void check_names(const std::map<std::string, Tensor*>& tensors, const std::map<std::string, size_t>& index,
                 const std::string& graph, const char* side, const char* error) {
    // First pass: every caller name must be one of the network's and carry a non-null tensor.
    for (const auto& [name, tensor] : tensors) {
        if (index.count(name) == 0 || tensor == nullptr) {
            SPDLOG_ERROR("Bad {} tensor '{}' for {}.", side, name, graph);
            throw KovaEngineError(error);
        }
    }
    // Second pass: every network name must be present, so together the two passes demand an exact
    // match.
    for (const auto& entry : index) {
        if (tensors.count(entry.first) == 0) {
            SPDLOG_ERROR("Missing {} tensor '{}' for {}.", side, entry.first, graph);
            throw KovaEngineError(error);
        }
    }
}

}  // namespace

void Graph::Graph_CC::input_s2d(const std::map<std::string, Tensor*>& tensors, const ShapeMap& shapes) {
    for (const auto& [name, tensor] : tensors) {
        // The shape decides how many bytes are copied; shapes.at throws std::out_of_range for a
        // tensor without a shape.
        const int64_t bytes = shape_bytes(input_dtype(name), shapes.at(name));
        tensor->sync_s2d(checked_copy_bytes(*tensor, bytes, name, "bad input"));
    }
}

void Graph::Graph_CC::output_d2s(const std::map<std::string, Tensor*>& tensors,
                                 const std::vector<tq_tensor_t>& descriptors, ShapeMap& shapes) {
    for (const auto& [name, tensor] : tensors) {
        // The shape comes from the descriptor the runtime filled during launch, so this runs only
        // after launch; it is stored into `shapes` before the copy, so a refused copy still leaves
        // it updated.
        std::vector<int>& shape = shapes[name];
        shape = descriptor_shape(descriptors.at(output_index_.at(name)));
        const int64_t bytes = shape_bytes(output_dtype(name), shape);
        tensor->sync_d2s(checked_copy_bytes(*tensor, bytes, name, "bad output"));
    }
}

void Graph::Graph_CC::launch(const std::vector<tq_tensor_t>& inputs, std::vector<tq_tensor_t>& outputs) {
    const double start = get_current_time_us();
    const bool ok = tqrt_launch_tensor_ex(runtime_, graph_name_.c_str(), inputs.data(), static_cast<int>(inputs.size()),
                                          outputs.data(), static_cast<int>(outputs.size()), true, true);
    // Waits for the device before the result is examined, on success and on failure alike.
    tq_thread_sync(raw_handle_);
    if (!ok) {
        // The runtime need not have written the outputs: nothing is read back.
        SPDLOG_ERROR("tqrt_launch_tensor_ex() err");
        // The message carries the engine-infer status text followed by its number in parentheses.
        throw KovaEngineError(ret_to_string(KOVA_ERR_ENGINE_INFER) + " (" + std::to_string(KOVA_ERR_ENGINE_INFER) +
                              ")");
    }
    print_time_use("inference", "tqrt_launch_tensor_ex", start);
}

void Graph::Graph_CC::inference_own() {
    // The stored shape maps must be set; while either is null this throws before touching the
    // runtime.
    if (input_shape_map_ == nullptr || output_shape_map_ == nullptr) {
        SPDLOG_ERROR("Graph {} has no tensors allocated", graph_name_);
        throw KovaEngineError("Graph related error!");
    }
    // The stored input shapes are written into the own descriptors on every call, so a change to
    // them between calls takes effect here.
    map_input_shapes(*input_shape_map_, input_tq_tensors_);
    if (inputs_have_host_memory()) input_s2d(own_inputs(), *input_shape_map_);
    launch(input_tq_tensors_, output_tq_tensors_);
    if (get_dump_io_flag()) {
        // Prefix is the file-safe graph name then the time in microseconds, cut to 511 characters
        // by snprintf.
        char prefix[512];
        std::snprintf(prefix, sizeof(prefix), "%s_%.0f", detail::safe_file_component(graph_name_).c_str(),
                      get_current_time_us());
        dump_io_tensors(prefix, input_tq_tensors_, output_tq_tensors_);
    }
    // Read-back follows the dump, which reads device memory directly through the descriptors.
    if (outputs_have_host_memory()) output_d2s(own_outputs(), output_tq_tensors_, *output_shape_map_);
}

ShapeMap Graph::Graph_CC::inference_caller(const TensorPtrMap& inputs, const ShapeMap& input_shapes,
                                           const TensorPtrMap& outputs) {
    // Names and shapes are all checked before any descriptor or memory is touched.
    check_names(inputs, input_index_, graph_name_, "input", "bad input");
    check_names(outputs, output_index_, graph_name_, "output", "bad output");
    // Every network input needs an entry in `input_shapes`.
    for (const auto& entry : input_index_) {
        if (input_shapes.count(entry.first) == 0) {
            SPDLOG_ERROR("No shape for input tensor '{}' of {}.", entry.first, graph_name_);
            throw KovaEngineError("bad input");
        }
    }
    // Sized by the caller maps, which the name checks have made equal in size to the network's
    // index maps.
    std::vector<tq_tensor_t> input_descriptors(inputs.size());
    std::vector<tq_tensor_t> output_descriptors(outputs.size());
    map_input_tensors(inputs, input_descriptors);
    map_output_tensors(outputs, output_descriptors);
    map_input_shapes(input_shapes, input_descriptors);
    if (inputs_have_host_memory()) input_s2d(inputs, input_shapes);
    launch(input_descriptors, output_descriptors);
    if (get_dump_io_flag()) {
        // Here the time comes first and the graph name second, the reverse of inference_own.
        char prefix[512];
        std::snprintf(prefix, sizeof(prefix), "%.0f_%s", get_current_time_us(),
                      detail::safe_file_component(graph_name_).c_str());
        dump_io_tensors(prefix, input_descriptors, output_descriptors);
    }
    // Output shapes are read from the descriptors in both branches; the bytes are copied back only
    // when outputs have host memory.
    ShapeMap output_shapes;
    if (outputs_have_host_memory()) {
        output_d2s(outputs, output_descriptors, output_shapes);
    } else {
        for (const auto& entry : outputs) {
            output_shapes[entry.first] = descriptor_shape(output_descriptors.at(output_index_.at(entry.first)));
        }
    }
    return output_shapes;
}

}  // namespace kova
