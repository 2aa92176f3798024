/*
 * Handles tensor allocation and IO-mode bookkeeping for Engine_CC graphs. A graph counts as
 * allocated in one of two ways: through the constructor's pass over all graphs (alloc_all_graphs_
 * together with alloc_all_), or one at a time through alloc_flags_. Per-graph modes in io_modes_
 * override the engine-wide io_mode_. A mode change on a constructor-allocated graph reallocates it
 * when its host-memory needs change.
 */
#include <spdlog/spdlog.h>

#include <utility>

#include "engine/engine_cc.h"
#include "internal/io_mode_sides.h"
#include "kova/status.h"

namespace kova {

int Engine::Engine_CC::alloc_tensors() {
    for (const std::string& name : get_graph_names()) {
        // Every graph is allocated in the engine-wide io_mode_. The first failure stops the loop,
        // leaving the earlier graphs recorded while alloc_all_ stays false.
        const int status = graph(name).alloc_tensors(io_mode_, &input_shapes_[name], &output_shapes_[name]);
        if (status != 0) {
            SPDLOG_ERROR("Allocate tensors failed.");
            return status;
        }
        alloc_all_graphs_.insert(name);
    }
    // Set only when every graph succeeded; get_alloc_flag needs this together with set membership.
    alloc_all_ = true;
    return 0;
}

int Engine::Engine_CC::alloc_at_largest_outputs(const std::string& graph_name, IOMode mode) {
    // Outputs are allocated at their largest shapes so that every later launch fits. The graph keeps its
    // tensors when the allocation fails, so its current output shapes stay too.
    ShapeMap& current = output_shapes_[graph_name];
    // Swaps in the maxima and keeps the old shapes: current {1,10} with maximum {1,100} is
    // allocated at {1,100}.
    ShapeMap previous = std::exchange(current, max_output_shapes_[graph_name]);
    int status = 0;
    try {
        status = graph(graph_name).alloc_tensors(mode, &input_shapes_[graph_name], &current);
    } catch (...) {
        // On an exception the old shapes are restored before rethrowing, as on the nonzero-status
        // path.
        current = std::move(previous);
        throw;
    }
    if (status != 0) {
        current = std::move(previous);
        SPDLOG_ERROR("Allocate tensors failed.");
    }
    return status;
}

int Engine::Engine_CC::alloc_tensors_gragp(const std::string& graph_name) {
    const int status = alloc_at_largest_outputs(graph_name, get_io_mode(graph_name));
    if (status == 0) set_alloc_flag(graph_name, true);
    return status;
}

void Engine::Engine_CC::set_io_mode(const std::string& graph_name, IOMode mode) {
    Graph& target = graph(graph_name);
    auto own = io_modes_.find(graph_name);
    // A graph allocated on its own cannot switch to a different mode, but setting the same mode
    // again is allowed.
    if (own != io_modes_.end() && alloc_flags_.count(graph_name) != 0 && own->second != mode) {
        SPDLOG_ERROR("Had Alloc but iomode different!");
        throw KovaEngineError("Engine related error");
    }
    // Tensors allocated by the constructor get the host memory the new mode needs; the mode is
    // recorded only once they exist.
    if (alloc_all_graphs_.count(graph_name) != 0) {
        const IOMode old_mode = target.get_io_mode();
        // Reallocates only when host-side needs differ; two modes with the same host inputs and
        // outputs just record the new mode.
        if (detail::host_inputs(old_mode) != detail::host_inputs(mode) ||
            detail::host_outputs(old_mode) != detail::host_outputs(mode)) {
            if (alloc_at_largest_outputs(graph_name, mode) != 0) throw KovaEngineError("Engine related error");
        }
    }
    // Recorded only after a reallocation that may throw, so a failed change keeps the old mode.
    io_modes_[graph_name] = mode;
    target.set_io_mode(mode);
}

IOMode Engine::Engine_CC::get_io_mode(const std::string& graph_name) {
    auto it = io_modes_.find(graph_name);
    if (it == io_modes_.end()) {
        SPDLOG_ERROR("Error graph name:{}!", graph_name);
        throw KovaEngineError("invalid argument");
    }
    return it->second;
}

IOMode Engine::Engine_CC::get_io_mode2(const std::string& graph_name) {
    auto it = io_modes_.find(graph_name);
    // Falls back to the engine default instead of throwing as get_io_mode does.
    return it == io_modes_.end() ? io_mode_ : it->second;
}

bool Engine::Engine_CC::input_mode_sys(const std::string& graph_name) {
    return detail::host_inputs(get_io_mode2(graph_name));
}

bool Engine::Engine_CC::output_mode_sys(const std::string& graph_name) {
    return detail::host_outputs(get_io_mode2(graph_name));
}

bool Engine::Engine_CC::get_alloc_flag(const std::string& graph_name) {
    // The constructor's allocation counts only if its whole pass succeeded; otherwise the
    // per-graph flag decides.
    if (alloc_all_ && alloc_all_graphs_.count(graph_name) != 0) return true;
    auto it = alloc_flags_.find(graph_name);
    return it != alloc_flags_.end() && it->second;
}

void Engine::Engine_CC::set_alloc_flag(const std::string& graph_name, bool flag) { alloc_flags_[graph_name] = flag; }

void Engine::Engine_CC::ensure_allocated(const std::string& graph_name) {
    if (get_alloc_flag(graph_name)) return;
    if (alloc_tensors_gragp(graph_name) != 0) throw KovaEngineError("Engine related error");
}

void* Engine::Engine_CC::get_input_tensor_sys_mem(const std::string& graph_name, const std::string& tensor_name) {
    Tensor* tensor = graph(graph_name).get_input_tensor(tensor_name);
    // Null when the tensor name is unknown, otherwise that tensor's host pointer.
    return tensor == nullptr ? nullptr : tensor->sys_data();
}

void* Engine::Engine_CC::get_output_tensor_sys_mem(const std::string& graph_name, const std::string& tensor_name) {
    Tensor* tensor = graph(graph_name).get_output_tensor(tensor_name);
    return tensor == nullptr ? nullptr : tensor->sys_data();
}

}  // namespace kova
