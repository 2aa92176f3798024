#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kova/engine.h"
#include "kova/handle.h"
#include "kova/tensor.h"
#include "tq/tqrt.h"

namespace kova {

// Releases a runtime instance; graphs and their tensors must be gone first.
struct RuntimeDeleter {
    void operator()(void* runtime) const { tqrt_destroy(runtime); }
};

template <typename T>
using PerGraph = std::map<std::string, std::map<std::string, T>>;

// Engine state. Members are declared so that destruction runs graphs, then the
// runtime, then the handle (which may close the device).
class Engine::Engine_CC {
public:
    Engine_CC(const Handle& handle, IOMode mode);
    ~Engine_CC();

    int init_tqrt();
    bool load(const std::string& tqmodel_path);
    bool load(const void* data, size_t size);
    // Graphs for the networks the runtime lists beyond the first `before`; false when there are none.
    bool register_new_graphs(size_t before);
    void update_status(const std::vector<std::string>& names);
    int alloc_tensors();
    int alloc_tensors_gragp(const std::string& graph_name);
    // One graph's tensors in `mode`, outputs at their largest shapes; on failure the graph keeps what it had.
    int alloc_at_largest_outputs(const std::string& graph_name, IOMode mode);
    void set_io_mode(const std::string& graph_name, IOMode mode);
    void free();

    std::vector<std::string> get_graph_names();
    // The registered graph; unknown names throw KovaEngineError "invalid argument".
    Graph& graph(const std::string& graph_name);
    // The network's runtime record of a registered graph.
    const tq_network_info_t& network_info(const std::string& graph_name);
    // Serialises the calls on one graph.
    std::unique_lock<std::mutex> lock_graph(const std::string& graph_name);

    IOMode get_io_mode(const std::string& graph_name);
    IOMode get_io_mode2(const std::string& graph_name);
    bool input_mode_sys(const std::string& graph_name);
    bool output_mode_sys(const std::string& graph_name);
    bool get_alloc_flag(const std::string& graph_name);
    void set_alloc_flag(const std::string& graph_name, bool flag);
    // Allocates the graph on its own unless it counts as allocated.
    void ensure_allocated(const std::string& graph_name);
    void* get_input_tensor_sys_mem(const std::string& graph_name, const std::string& tensor_name);
    void* get_output_tensor_sys_mem(const std::string& graph_name, const std::string& tensor_name);

    // Throws KovaEngineError "bad input" unless `shapes` names every input once and fits the network.
    int is_input_shape_valid(const std::string& graph_name, const ShapeMap& shapes);
    int reshape(const std::string& graph_name, const ShapeMap& shapes);
    // Adopts `shapes` and lets `write` put the inputs into the graph's tensors at them; when writing fails (no
    // device memory for a larger input), the graph's shapes go back to what they were.
    template <typename Write>
    void reshape_and_write(const std::string& graph_name, const ShapeMap& shapes, Write write) {
        ShapeMap previous = input_shapes_.at(graph_name);
        reshape(graph_name, shapes);
        try {
            write();
        } catch (...) {
            input_shapes_[graph_name] = std::move(previous);
            graph(graph_name).reshape();
            throw;
        }
    }

    // Why the last load returned false (the runtime's reason, or what kova checked first); empty after a load.
    std::string load_error_;
    bool alloc_all_ = false;
    IOMode io_mode_;
    Handle handle_;
    std::unique_ptr<void, RuntimeDeleter> runtime_;
    PerGraph<tq_data_type_e> input_dtypes_;
    PerGraph<tq_data_type_e> output_dtypes_;
    PerGraph<float> input_scales_;
    PerGraph<float> output_scales_;
    PerGraph<std::vector<int>> input_shapes_;
    PerGraph<std::vector<int>> output_shapes_;
    PerGraph<std::vector<int>> max_input_shapes_;
    PerGraph<std::vector<int>> max_output_shapes_;
    std::map<std::string, IOMode> io_modes_;
    std::map<std::string, bool> alloc_flags_;
    // Graphs that the constructor's allocation covered (a later load of the same name is not).
    std::set<std::string> alloc_all_graphs_;
    std::map<std::string, std::unique_ptr<std::mutex>> graph_locks_;
    std::map<std::string, std::shared_ptr<Graph>> graphs_;
};

// Looks up one tensor's entry of a per-graph map; null when graph or tensor is unknown.
template <typename T>
const T* find_entry(const PerGraph<T>& maps, const std::string& graph_name, const std::string& tensor_name) {
    auto graph = maps.find(graph_name);
    if (graph == maps.end()) return nullptr;
    auto entry = graph->second.find(tensor_name);
    return entry == graph->second.end() ? nullptr : &entry->second;
}

}  // namespace kova
