/*
 * Serves the kernel-module API from a fixed table of built-in kernels. Loading a module only
 * records its device and path in a registry guarded by a mutex. A function handle is the index of
 * the table entry whose name matches. A launch checks the argument block's size, runs the kernel
 * on a copy of the block and reports its wall time to the device. Functions are looked up through
 * a registered module of the same device, but a launch takes only the index.
 */
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kernels.h"
#include "tq/emu_internal.h"

// A loaded module: the path is only its name; the functions are built in.
struct tpu_kernel_module {
    int devid;
    std::string path;
};

namespace tqemu::kernels {
namespace {

// Refuses a block whose size differs from the kernel's parameter struct, then copies it so the
// kernel reads an aligned value of its own rather than the caller's buffer.
template <typename Block>
tq_status_t run(tq_status_t (*kernel)(tq_handle_t, const Block&), tq_handle_t handle, const void* args,
                size_t size) {
    if (args == nullptr || size != sizeof(Block)) return TQ_ERR_PARAM;
    Block block;
    std::memcpy(&block, args, sizeof(Block));
    return kernel(handle, block);
}

struct Function {
    const char* name;
    tq_status_t (*launch)(tq_handle_t, const void*, size_t);
};

// The position of each entry is its function handle, so reordering the table changes which kernel
// an existing handle runs.
const Function kFunctions[] = {
    {"tpu_kernel_api_yolov5_detect_out",
     [](tq_handle_t h, const void* a, size_t s) { return run(yolov5_detect_out, h, a, s); }},
    {"tpu_kernel_api_yolov5_out_without_decode",
     [](tq_handle_t h, const void* a, size_t s) { return run(yolov5_out_without_decode, h, a, s); }},
    {"tpu_kernel_api_openpose_part_nms_postprocess",
     [](tq_handle_t h, const void* a, size_t s) { return run(openpose_part_nms, h, a, s); }},
};
constexpr int kFunctionCount = static_cast<int>(sizeof(kFunctions) / sizeof(kFunctions[0]));

std::mutex g_modules_mutex;
std::unordered_set<tpu_kernel_module*> g_modules;

}  // namespace
}  // namespace tqemu::kernels

using namespace tqemu::kernels;

extern "C" {

tpu_kernel_module_t tpu_kernel_load_module_file(tq_handle_t handle, const char* path) {
    if (tqemu_should_fail(__func__) || path == nullptr) return nullptr;
    const int devid = tq_get_devid(handle);
    if (devid < 0) return nullptr;
    // The module owns a copy of path. The registry set is what unload and get_function consult to
    // tell live modules from stale pointers.
    auto* module = new tpu_kernel_module{devid, path};
    std::lock_guard<std::mutex> lock(g_modules_mutex);
    g_modules.insert(module);
    return module;
}

tq_status_t tpu_kernel_unload_module(tq_handle_t, tpu_kernel_module_t module) {
    std::lock_guard<std::mutex> lock(g_modules_mutex);
    // An unknown or already unloaded pointer is not in the set, so it is refused rather than
    // deleted a second time.
    if (g_modules.erase(module) == 0) return TQ_ERR_PARAM;
    delete module;
    return TQ_SUCCESS;
}

tpu_kernel_function_t tpu_kernel_get_function(tq_handle_t handle, tpu_kernel_module_t module, const char* function) {
    if (tqemu_should_fail(__func__) || function == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(g_modules_mutex);
        // The devid is read under the lock, so a concurrent unload cannot delete the module
        // between the membership check and the read.
        if (g_modules.count(module) == 0 || module->devid != tq_get_devid(handle)) return -1;
    }
    for (int i = 0; i < kFunctionCount; ++i)
        if (std::strcmp(kFunctions[i].name, function) == 0) return i;
    return -1;
}

tq_status_t tpu_kernel_launch(tq_handle_t handle, tpu_kernel_function_t function, void* args, size_t size) {
    if (tqemu_should_fail(__func__)) return TQ_ERR_INJECTED;
    if (tq_get_devid(handle) < 0) return TQ_ERR_DEVICE;
    if (function < 0 || function >= kFunctionCount) return TQ_ERR_PARAM;
    const auto start = std::chrono::steady_clock::now();
    const tq_status_t status = kFunctions[function].launch(handle, args, size);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // A failed kernel is not accounted; the elapsed time passed on is in nanoseconds of the steady
    // clock.
    if (status != TQ_SUCCESS) return status;
    return tqemu_account_launch(handle, static_cast<unsigned long long>(elapsed.count()));
}

}  // extern "C"
