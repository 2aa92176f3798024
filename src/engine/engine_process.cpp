/*
 * Runs a named graph through several process overloads that end in one of three paths:
 * caller-owned Tensor maps, raw float pointers per input, or the tensors already loaded in the
 * graph. Tensor-map calls turn TensorRefMap arguments into pointer maps and take shapes from the
 * tensors when none are given. They then check every tensor against the graph's IO mode before
 * inference, and record the shapes inference returns as the graph's output shapes. The raw-pointer
 * and no-argument paths instead call ensure_allocated and write inputs through reshape_and_write.
 * Each path holds the graph's lock through inference.
 */
#include <spdlog/spdlog.h>

#include "engine/engine_cc.h"
#include "internal/tensor_map.h"
#include "kova/status.h"

namespace kova {

namespace {

// Throws KovaEngineError carrying `error` for the first tensor that fails a check: it is null, it
// has no host memory while needs_host is set, or its device address or size is zero. An empty map
// passes. The log label comes from the first letter of side, so "input" gives "Input" and any
// other side gives "Output".
void check_caller_tensors(const std::map<std::string, Tensor*>& tensors, bool needs_host, const char* side,
                          const char* error) {
    for (const auto& [name, tensor] : tensors) {
        if (tensor == nullptr) {
            SPDLOG_ERROR("Bad {} tensor '{}': None", side, name);
            throw KovaEngineError(error);
        }
        if (needs_host && tensor->sys_data() == nullptr) {
            SPDLOG_ERROR("IOMode Error!, Not found system memory in {} tensor: {}", side, name);
            throw KovaEngineError(error);
        }
        const tq_mem_desc_t memory = tensor->dev_data();
        if (tq_mem_get_device_addr(memory) == 0 || tq_mem_get_device_size(memory) == 0) {
            const char* label = side[0] == 'i' ? "Input" : "Output";
            SPDLOG_ERROR("{} Tensor Error!, Not found device memory in {} tensor: {}", label, side, name);
            throw KovaEngineError(error);
        }
    }
}

// Maps each name to the address of its entry in tensors. The pointers stay valid only while those
// entries are not erased and the map itself lives.
std::map<std::string, Tensor*> pointers(TensorRefMap& tensors) {
    std::map<std::string, Tensor*> result;
    for (auto& entry : tensors) result[entry.first] = &entry.second;
    return result;
}

}  // namespace

// Both maps are checked before set_io_mode and inference, so a bad tensor throws with the graph
// untouched. The lock taken here is held through inference and the write of output_shapes_.
void Engine::process(const std::string& graph_name, std::map<std::string, Tensor*>& input,
                     std::map<std::string, std::vector<int>>& input_shapes, std::map<std::string, Tensor*>& output,
                     std::vector<int> core_list) {
    Graph& graph = _impl->graph(graph_name);
    auto lock = _impl->lock_graph(graph_name);
    check_caller_tensors(input, _impl->input_mode_sys(graph_name), "input", "bad input");
    check_caller_tensors(output, _impl->output_mode_sys(graph_name), "output", "bad output");
    // The caller's tensors follow the graph's effective mode, also before any allocation.
    graph.set_io_mode(_impl->get_io_mode2(graph_name));
    ShapeMap shapes = graph.inference(input, input_shapes, output, core_list);
    // Records the shapes this inference produced, replacing any earlier entry for the graph.
    _impl->output_shapes_[graph_name] = std::move(shapes);
}

void Engine::process(const std::string& graph_name, std::map<std::string, Tensor*>& input,
                     std::map<std::string, Tensor*>& output, std::vector<int> core_list) {
    // When the caller gives no shapes, each input's shape is taken from its tensor via shapes_of.
    ShapeMap shapes = shapes_of(input);
    process(graph_name, input, shapes, output, std::move(core_list));
}

void Engine::process(const std::string& graph_name, TensorRefMap& input, TensorRefMap& output,
                     std::vector<int> core_list) {
    // The TensorRefMap arguments must outlive the call, since only the addresses of their entries
    // are passed on.
    auto inputs = pointers(input);
    auto outputs = pointers(output);
    process(graph_name, inputs, outputs, std::move(core_list));
}

void Engine::process(const std::string& graph_name, TensorRefMap& input,
                     std::map<std::string, std::vector<int>>& input_shapes, TensorRefMap& output,
                     std::vector<int> core_list) {
    auto inputs = pointers(input);
    auto outputs = pointers(output);
    process(graph_name, inputs, input_shapes, outputs, std::move(core_list));
}

// Writes caller float buffers into the graph's own input tensors. Every name must have a shape
// entry and a non-null pointer, and only FLOAT32 inputs are accepted because these bytes go in
// without scaling. The shapes are checked against the graph before any buffer is looked at.
void Engine::process(const std::string& graph_name, std::map<std::string, std::vector<int>>& input_shapes,
                     std::map<std::string, void*>& input_data, std::vector<int> core_list) {
    Graph& graph = _impl->graph(graph_name);
    auto lock = _impl->lock_graph(graph_name);
    _impl->ensure_allocated(graph_name);
    _impl->is_input_shape_valid(graph_name, input_shapes);
    for (const auto& entry : input_data) {
        if (input_shapes.count(entry.first) == 0 || entry.second == nullptr) {
            SPDLOG_ERROR("Bad input tensor '{}' for {}.", entry.first, graph_name);
            throw KovaEngineError("bad input");
        }
        const tq_data_type_e dtype = _impl->input_dtypes_.at(graph_name).at(entry.first);
        if (dtype != TQ_FLOAT32) {
            SPDLOG_ERROR("input_dtype {} is {}, not supported", entry.first, static_cast<int>(dtype));
            throw KovaEngineError("bad input");
        }
    }
    _impl->reshape_and_write(graph_name, input_shapes, [&] {
        for (const auto& [name, data] : input_data) graph.reset_input_tensor(name, data);
    });
    graph.inference(core_list);
}

// Reruns the graph on whatever its input tensors already hold, after ensure_allocated.
void Engine::process(const std::string& graph_name, std::vector<int> core_list) {
    Graph& graph = _impl->graph(graph_name);
    auto lock = _impl->lock_graph(graph_name);
    _impl->ensure_allocated(graph_name);
    graph.inference(core_list);
}

}  // namespace kova
