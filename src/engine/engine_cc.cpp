/*
 * Manages the runtime and the graph lifecycle for Engine_CC. It creates the runtime from the
 * handle and loads models from a path or from memory. Each network a load added is registered as a
 * Graph along with its shapes, scales and dtypes. New networks are found by comparing the
 * runtime's name list before and after the load, taking the names past the old count. Later
 * lookups go through graph(), which throws for unknown names.
 */
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "engine/engine_cc.h"
#include "kova/status.h"

namespace kova {

namespace {

// Per tensor the element-wise maximum over the stages, in stage 0's dimension count.
std::map<std::string, std::vector<int>> max_shapes(const tq_network_info_t& info, bool inputs) {
    std::map<std::string, std::vector<int>> result;
    const int count = inputs ? info.input_count : info.output_count;
    const char** names = inputs ? info.input_names : info.output_names;
    for (int t = 0; t < count; ++t) {
        std::vector<int> shape;
        for (int s = 0; s < info.stage_count; ++s) {
            const tq_network_stage_t& stage = info.stages[s];
            const tq_tensor_shape_t& dims = (inputs ? stage.input_shapes : stage.output_shapes)[t];
            // Stage 0 fixes the dimension count, capped at TQ_MAX_DIMS. Extra dimensions in later
            // stages are ignored, and missing ones keep their earlier value.
            if (s == 0) shape.assign(dims.dims, dims.dims + std::min(dims.dim_count, TQ_MAX_DIMS));
            for (size_t d = 0; d < shape.size() && static_cast<int>(d) < dims.dim_count; ++d) {
                // Stages {1,3,224,224} and {4,3,112,320} give {4,3,224,320}.
                shape[d] = std::max(shape[d], dims.dims[d]);
            }
        }
        // A network with zero stages gives an empty shape for every tensor.
        result[names[t]] = shape;
    }
    return result;
}

}  // namespace

Engine::Engine_CC::Engine_CC(const Handle& handle, IOMode mode) : io_mode_(mode), handle_(handle) {}

Engine::Engine_CC::~Engine_CC() { free(); }

void Engine::Engine_CC::free() {
    // Graphs are cleared before the runtime, since the runtime deleter requires them gone.
    graphs_.clear();
    runtime_.reset();
}

int Engine::Engine_CC::init_tqrt() {
    // A null runtime is reported as KOVA_ERR_ENGINE_INIT.
    runtime_.reset(tqrt_create(handle_.data()));
    if (!runtime_) {
        SPDLOG_ERROR("tqrt_create failed.");
        return KOVA_ERR_ENGINE_INIT;
    }
    return 0;
}

std::vector<std::string> Engine::Engine_CC::get_graph_names() {
    const int count = tqrt_get_network_number(runtime_.get());
    const char** names = nullptr;
    tqrt_get_network_names(runtime_.get(), &names);
    std::vector<std::string> result;
    if (names == nullptr) return result;
    for (int i = 0; i < count; ++i) result.emplace_back(names[i]);
    // The array is released with free() after its strings were copied.
    std::free(names);
    return result;
}

bool Engine::Engine_CC::load(const std::string& tqmodel_path) {
    load_error_.clear();
    // Counted before loading so register_new_graphs can tell which names this load added.
    const size_t before = get_graph_names().size();
    struct stat info {};
    // Checked up front so a missing file yields its own reason rather than the runtime's.
    if (stat(tqmodel_path.c_str(), &info) != 0) {
        SPDLOG_ERROR("tqmodel {} does not exist", tqmodel_path);
        load_error_ = tqmodel_path + " does not exist";
        return false;
    }
    if (!tqrt_load_tqmodel(runtime_.get(), tqmodel_path.c_str())) {
        SPDLOG_ERROR("Load {} failed", tqmodel_path);
        load_error_ = tqrt_last_load_error();
        return false;
    }
    return register_new_graphs(before);
}

bool Engine::Engine_CC::load(const void* data, size_t size) {
    load_error_.clear();
    // An empty buffer is refused before the runtime sees it.
    if (size == 0) {
        SPDLOG_ERROR("tqmodel path does not exist");
        load_error_ = "no data";
        return false;
    }
    const size_t before = get_graph_names().size();
    if (!tqrt_load_tqmodel_data(runtime_.get(), data, size)) {
        SPDLOG_ERROR("Load tqmodel failed");
        load_error_ = tqrt_last_load_error();
        return false;
    }
    return register_new_graphs(before);
}

bool Engine::Engine_CC::register_new_graphs(size_t before) {
    const std::vector<std::string> after = get_graph_names();
    // A load the runtime accepts but that adds no network is still a failure.
    if (after.size() <= before) {
        load_error_ = "no network added";
        return false;
    }
    // With two known names and four after loading, only the last two are registered.
    update_status(std::vector<std::string>(after.begin() + before, after.end()));
    return true;
}

void Engine::Engine_CC::update_status(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const tq_network_info_t* info = tqrt_get_network_info(runtime_.get(), name.c_str());
        if (info == nullptr) {
            SPDLOG_ERROR("No network information for {}", name);
            throw KovaEngineError("Engine related error");
        }
        auto graph = std::make_shared<Graph>(handle_.data(), runtime_.get(), name);
        // Re-registering a name replaces its graph and drops its allocation state, so it must be
        // allocated again.
        graphs_[name] = graph;
        alloc_flags_.erase(name);
        alloc_all_graphs_.erase(name);
        // The mutex is created once per name and kept across reloads.
        if (!graph_locks_.count(name)) graph_locks_[name] = std::make_unique<std::mutex>();
        max_input_shapes_[name] = max_shapes(*info, true);
        max_output_shapes_[name] = max_shapes(*info, false);
        // Current shapes start at the maxima.
        input_shapes_[name] = max_input_shapes_[name];
        output_shapes_[name] = max_output_shapes_[name];
        input_scales_[name].clear();
        input_dtypes_[name].clear();
        output_scales_[name].clear();
        output_dtypes_[name].clear();
        for (int i = 0; i < info->input_count; ++i) {
            input_scales_[name][info->input_names[i]] = info->input_scales[i];
            input_dtypes_[name][info->input_names[i]] = info->input_types[i];
        }
        for (int i = 0; i < info->output_count; ++i) {
            output_scales_[name][info->output_names[i]] = info->output_scales[i];
            output_dtypes_[name][info->output_names[i]] = info->output_types[i];
        }
        // The graph gets pointers into this graph's dtype maps; std::map keeps those addresses
        // stable as other graphs are added.
        graph->init_dtypes(&input_dtypes_[name], &output_dtypes_[name]);
    }
}

Graph& Engine::Engine_CC::graph(const std::string& graph_name) {
    auto it = graphs_.find(graph_name);
    if (it == graphs_.end()) {
        SPDLOG_ERROR("Error graph name:{}!", graph_name);
        throw KovaEngineError("invalid argument");
    }
    return *it->second;
}

const tq_network_info_t& Engine::Engine_CC::network_info(const std::string& graph_name) {
    // Called only for its throw on an unknown name.
    graph(graph_name);
    const tq_network_info_t* info = tqrt_get_network_info(runtime_.get(), graph_name.c_str());
    if (info == nullptr) {
        SPDLOG_ERROR("No network information for {}", graph_name);
        throw KovaEngineError("invalid argument");
    }
    return *info;
}

std::unique_lock<std::mutex> Engine::Engine_CC::lock_graph(const std::string& graph_name) {
    graph(graph_name);
    // at() cannot miss here, since update_status gave every registered graph a mutex.
    return std::unique_lock<std::mutex>(*graph_locks_.at(graph_name));
}

}  // namespace kova
