/*
 * Loads a kernel module on an opened device, looks up one function by name and launches it
 * synchronously. The module is unloaded when the object is destroyed, or at once when the function
 * lookup fails.
 */
#include "tpu_kernel_api/kernel_function.h"

#include <spdlog/spdlog.h>

#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tpu_kernel_api.h"

namespace kova {

const char* const kDefaultKernelModule = "/opt/velmar/libvelmar-current/lib/tpu_module/libtq7310x_kernel_module.so";

namespace detail {

KernelFunction::KernelFunction(int device_id, const std::string& module_file, const char* name)
    : handle_(device_id) {
    module_ = tpu_kernel_load_module_file(handle_.data(), module_file.c_str());
    if (module_ == nullptr) {
        SPDLOG_ERROR("load kernel module {} failed", module_file);
        throw KovaRuntimeError("load kernel module failed");
    }
    function_ = tpu_kernel_get_function(handle_.data(), module_, name);
    // A negative id means the function was not found.
    if (function_ < 0) {
        tpu_kernel_unload_module(handle_.data(), module_);
        SPDLOG_ERROR("kernel function {} not found", name);
        throw KovaRuntimeError("kernel function not found");
    }
}

KernelFunction::~KernelFunction() { tpu_kernel_unload_module(handle_.data(), module_); }

int KernelFunction::run(void* block, size_t size) {
    // Returns the first nonzero status, from the launch or from the wait for the device to finish.
    if (int ret = tpu_kernel_launch(handle_.data(), function_, block, size)) {
        SPDLOG_ERROR("tpu_kernel_launch failed, ret: {}", ret);
        return ret;
    }
    if (int ret = tq_thread_sync(handle_.data())) {
        SPDLOG_ERROR("tq_thread_sync failed, ret: {}", ret);
        return ret;
    }
    return 0;
}

// Reads the address from the tensor's device memory descriptor.
unsigned long long device_address(const Tensor& tensor) { return tq_mem_get_device_addr(tensor.dev_data()); }

}  // namespace detail
}  // namespace kova
