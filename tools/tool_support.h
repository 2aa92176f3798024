#pragma once

#include <string>
#include <vector>

#include "tq/tqlib.h"
#include "tq/tqrt.h"

namespace kova::tools {

// Launches per measurement from LOOPNUM (default 10).
int read_loop_count();

// One requested device context, freed on destruction.
class DeviceContext {
public:
    explicit DeviceContext(int dev_id);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    tq_handle_t get() const { return handle_; }

private:
    tq_handle_t handle_ = nullptr;
};

// A runtime instance with the model loaded, and its network names in load order.
class LoadedModel {
public:
    // Prints "load tqmodel file, check it available" and throws KovaEngineError with that text and the
    // runtime's reason when the load fails.
    LoadedModel(tq_handle_t handle, const std::string& tqmodel_path);
    ~LoadedModel();
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    void* runtime() const { return runtime_; }
    const std::vector<std::string>& names() const { return names_; }
    const tq_network_info_t& info(const std::string& name) const;

private:
    void* runtime_ = nullptr;
    std::vector<std::string> names_;
};

// Device tensors of one stage of one network, allocated by the runtime, freed on destruction.
class StageTensors {
public:
    StageTensors(tq_handle_t handle, const LoadedModel& model, const tq_network_info_t& info, int stage);
    ~StageTensors();
    StageTensors(const StageTensors&) = delete;
    StageTensors& operator=(const StageTensors&) = delete;
    // One launch and the wait for it; throws KovaEngineError when the runtime refuses it.
    void launch();

private:
    tq_handle_t handle_;
    void* runtime_;
    std::string name_;
    std::vector<tq_tensor_t> inputs_;
    std::vector<tq_tensor_t> outputs_;
};

// "name(type)" per tensor, nothing between tensors.
std::string node_cell(int count, const char* const* names, const tq_data_type_e* types);
// "( d0 d1 ... )" per tensor, nothing between tensors.
std::string shape_cell(int count, const tq_tensor_shape_t* shapes);
// "%.3f" of the value.
std::string fixed3(double value);

}  // namespace kova::tools
