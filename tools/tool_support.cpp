/*
 * Wraps the runtime library calls that the performance tools share: reading the loop count,
 * requesting a device, loading a model, allocating and launching one stage's tensors, and
 * formatting table cells. The owning types nest. A LoadedModel is built on a DeviceContext's
 * handle, and a StageTensors borrows both that handle and the model's runtime pointer. The model's
 * destructor destroys that runtime, so a StageTensors must be destroyed before its model.
 */
#include "tool_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "internal/refusal_text.h"
#include "kova/status.h"

namespace kova::tools {

namespace {

const char* type_name(tq_data_type_e type) {
    static const char* const kNames[] = {"float32", "float16", "int8",   "uint8",   "int16",
                                         "uint16",  "int32",   "uint32", "bfloat16"};
    // Indices 0 to 8 map to the nine names, and any other enum value prints as "unknown".
    const int index = static_cast<int>(type);
    return index >= 0 && index < 9 ? kNames[index] : "unknown";
}

}  // namespace

int read_loop_count() {
    const char* value = std::getenv("LOOPNUM");
    if (value == nullptr) return 10;
    // std::stoi throws on text with no leading number and reads only the leading digits, so "12x"
    // gives 12.
    const int loops = std::stoi(value);
    if (loops < 1) throw std::invalid_argument(fmt::format("LOOPNUM must be at least 1, got {}", loops));
    return loops;
}

DeviceContext::DeviceContext(int dev_id) {
    // A failing return code and a null handle both count as failure.
    if (tq_dev_request(&handle_, dev_id) != TQ_SUCCESS || handle_ == nullptr) {
        SPDLOG_ERROR("tq_dev_request failed for device {}", dev_id);
        throw KovaDeviceError(fmt::format("init device failure: device {}", dev_id));
    }
}

DeviceContext::~DeviceContext() { tq_dev_free(handle_); }

LoadedModel::LoadedModel(tq_handle_t handle, const std::string& tqmodel_path) {
    runtime_ = tqrt_create(handle);
    if (runtime_ == nullptr) {
        SPDLOG_ERROR("tqrt_create failed.");
        throw KovaEngineError("Engine related error");
    }
    if (!tqrt_load_tqmodel(runtime_, tqmodel_path.c_str())) {
        // The runtime is destroyed here because a constructor that throws never runs its
        // destructor.
        tqrt_destroy(runtime_);
        std::printf("load tqmodel file, check it available");
        std::fflush(stdout);
        throw KovaEngineError(detail::with_reason("load tqmodel file, check it available", tqrt_last_load_error()));
    }
    const char** names = nullptr;
    tqrt_get_network_names(runtime_, &names);
    const int count = tqrt_get_network_number(runtime_);
    // Names are copied into strings before the array is freed, and a null array leaves the list
    // empty.
    for (int i = 0; names != nullptr && i < count; ++i) names_.emplace_back(names[i]);
    std::free(names);
}

LoadedModel::~LoadedModel() { tqrt_destroy(runtime_); }

const tq_network_info_t& LoadedModel::info(const std::string& name) const {
    // Returns the runtime's own record by reference, with no copy made.
    const tq_network_info_t* info = tqrt_get_network_info(runtime_, name.c_str());
    if (info == nullptr) throw KovaEngineError(fmt::format("no network info for {}", name));
    return *info;
}

StageTensors::StageTensors(tq_handle_t handle, const LoadedModel& model, const tq_network_info_t& info, int stage)
    : handle_(handle), runtime_(model.runtime()), name_(info.name) {
    const tq_network_stage_t& shapes = info.stages[stage];
    auto allocate = [&](std::vector<tq_tensor_t>& tensors, tq_data_type_e type, const tq_tensor_shape_t& shape) {
        tq_tensor_t tensor{};
        if (!tqrt_tensor(&tensor, runtime_, type, shape)) {
            throw KovaRuntimeError(fmt::format("no enough device memory for a tensor of {}", name_));
        }
        tensors.push_back(tensor);
    };
    // If any allocation fails, the tensors already allocated are freed before rethrowing, because
    // the destructor will not run.
    try {
        for (int i = 0; i < info.input_count; ++i) allocate(inputs_, info.input_types[i], shapes.input_shapes[i]);
        for (int i = 0; i < info.output_count; ++i) allocate(outputs_, info.output_types[i], shapes.output_shapes[i]);
    } catch (...) {
        for (auto& tensor : inputs_) tq_free_device(handle_, tensor.device_mem);
        for (auto& tensor : outputs_) tq_free_device(handle_, tensor.device_mem);
        throw;
    }
}

StageTensors::~StageTensors() {
    for (auto& tensor : inputs_) tq_free_device(handle_, tensor.device_mem);
    for (auto& tensor : outputs_) tq_free_device(handle_, tensor.device_mem);
}

void StageTensors::launch() {
    const bool ok = tqrt_launch_tensor_ex(runtime_, name_.c_str(), inputs_.data(), static_cast<int>(inputs_.size()),
                                          outputs_.data(), static_cast<int>(outputs_.size()), true, true);
    // Waits for the device even when the launch was refused, and only then reports the failure.
    tq_thread_sync(handle_);
    if (!ok) {
        SPDLOG_ERROR("tqrt_launch_tensor_ex() err");
        throw KovaEngineError(fmt::format("launch of {} failed", name_));
    }
}

std::string node_cell(int count, const char* const* names, const tq_data_type_e* types) {
    std::string text;
    // Tensors data of type float32 and mask of type int8 give "data(float32)mask(int8)".
    for (int i = 0; i < count; ++i) text += fmt::format("{}({})", names[i], type_name(types[i]));
    return text;
}

std::string shape_cell(int count, const tq_tensor_shape_t* shapes) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "( ";
        // Dims {1, 3, 224} give "( 1 3 224 )", and a shape with no dims gives "( )".
        for (int d = 0; d < shapes[i].dim_count; ++d) text += std::to_string(shapes[i].dims[d]) + " ";
        text += ")";
    }
    return text;
}

std::string fixed3(double value) { return fmt::format("{:.3f}", value); }

}  // namespace kova::tools
