#pragma once

// Host views of the device buffers that a numeric operation reads and writes, and the launch
// accounting every operation does.

#include <chrono>
#include <cstddef>

#include "tq/emu_internal.h"
#include "tq/tqlib.h"

namespace tqcv_emu {

// Resolves `mem` to a host pointer holding at least `count` elements of T. Device memory is
// bounds-checked against the descriptor and its allocation; system memory is the caller's.
template <typename T>
tq_status_t device_span(tq_handle_t handle, tq_mem_desc_t mem, size_t count, T** out) {
    const unsigned long long bytes = static_cast<unsigned long long>(count) * sizeof(T);
    if (mem.flags.mem_type == TQ_MEM_TYPE_DEVICE && bytes > mem.size) return TQ_ERR_RANGE;
    if (mem.flags.mem_type == TQ_MEM_TYPE_DEVICE && bytes > 0) mem.size = static_cast<unsigned int>(bytes);
    void* host = nullptr;
    if (tq_status_t s = tqemu_resolve_mem(handle, mem, &host); s != TQ_SUCCESS) return s;
    *out = static_cast<T*>(host);
    return TQ_SUCCESS;
}

// Adds the lifetime of the object to the device's accounted TPU time.
class LaunchTimer {
public:
    explicit LaunchTimer(tq_handle_t handle) : handle_(handle), start_(std::chrono::steady_clock::now()) {}
    ~LaunchTimer() {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
        tqemu_account_launch(handle_, static_cast<unsigned long long>(ns.count()));
    }
    LaunchTimer(const LaunchTimer&) = delete;
    LaunchTimer& operator=(const LaunchTimer&) = delete;

private:
    tq_handle_t handle_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tqcv_emu
