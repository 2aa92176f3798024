#pragma once

#include <string>

#include "kova/handle.h"
#include "kova/tensor.h"
#include "tq/tq_kernel.h"

namespace kova::detail {

// One kernel function of a loaded module on an opened device; unloads the module on destruction.
class KernelFunction {
public:
    // Throws KovaRuntimeError when the module or the function cannot be found.
    KernelFunction(int device_id, const std::string& module_file, const char* name);
    ~KernelFunction();
    KernelFunction(const KernelFunction&) = delete;
    KernelFunction& operator=(const KernelFunction&) = delete;

    // Launches on `block` and waits for the device; 0 or the device library's status (logged).
    int run(void* block, size_t size);

    Handle& handle() { return handle_; }

private:
    Handle handle_;
    tpu_kernel_module_t module_ = nullptr;
    tpu_kernel_function_t function_ = -1;
};

// Device address of a tensor's memory.
unsigned long long device_address(const Tensor& tensor);

}  // namespace kova::detail
