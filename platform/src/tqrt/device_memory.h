#pragma once
// Device memory as the runtime's programs see it: checked host views and owned allocations.

#include <cstdint>
#include <string>

#include "tq/tqlib.h"

namespace tqrt {

// Host pointer of the first `bytes` bytes of device memory `mem`, after checking that it is device memory,
// that its size covers `bytes` and that it lies in a live allocation of the handle's device.
// Throws LaunchError naming `what` otherwise.
void* device_view(tq_handle_t handle, const tq_mem_desc_t& mem, uint64_t bytes, const std::string& what);

// Device allocation freed on destruction unless released.
class DeviceAllocation {
public:
    // Throws LaunchError when the device refuses the allocation.
    DeviceAllocation(tq_handle_t handle, uint64_t bytes, const std::string& what);
    ~DeviceAllocation();
    DeviceAllocation(DeviceAllocation&& other) noexcept;
    DeviceAllocation(const DeviceAllocation&) = delete;
    DeviceAllocation& operator=(const DeviceAllocation&) = delete;
    DeviceAllocation& operator=(DeviceAllocation&&) = delete;

    const tq_mem_desc_t& mem() const { return mem_; }
    // Hands the memory to the caller: it is no longer freed here.
    tq_mem_desc_t release();

private:
    tq_handle_t handle_;
    tq_mem_desc_t mem_{};
    bool owned_ = false;
};

}  // namespace tqrt
