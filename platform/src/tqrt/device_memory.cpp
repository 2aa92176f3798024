/*
 * Turns device memory descriptors into host pointers after checking them, and wraps device
 * allocations so they are freed on scope exit unless released. Every failure is a LaunchError
 * naming the caller's purpose.
 */
#include "device_memory.h"

#include <fmt/format.h>

#include "launch.h"
#include "tq/emu_internal.h"

namespace tqrt {

void* device_view(tq_handle_t handle, const tq_mem_desc_t& mem, uint64_t bytes, const std::string& what) {
    if (mem.flags.mem_type != TQ_MEM_TYPE_DEVICE) throw LaunchError(what + ": memory is not device memory");
    const unsigned long long addr = tq_mem_get_device_addr(mem);
    const unsigned int size = tq_mem_get_device_size(mem);
    if (addr == 0) throw LaunchError(what + ": no device memory");
    if (size < bytes)
        throw LaunchError(fmt::format("{}: device memory holds {} bytes, {} needed", what, size, bytes));
    void* host = nullptr;
    // A null host pointer is treated the same as a failed resolve.
    if (tqemu_resolve(handle, addr, bytes, &host) != TQ_SUCCESS || !host)
        throw LaunchError(fmt::format("{}: device memory {:#x} (+{} bytes) is not a live allocation on device {}",
                                      what, addr, bytes, tq_get_devid(handle)));
    return host;
}

DeviceAllocation::DeviceAllocation(tq_handle_t handle, uint64_t bytes, const std::string& what) : handle_(handle) {
    // The allocator takes an unsigned int size, so larger requests are refused before any
    // narrowing happens.
    if (bytes > UINT32_MAX ||
        tq_malloc_device_byte_heap_mask(handle, &mem_, 7, static_cast<unsigned int>(bytes)) != TQ_SUCCESS)
        throw LaunchError(fmt::format("{}: cannot allocate {} bytes of device memory", what, bytes));
    // On failure the constructor throws and no destructor runs, so owned_ is only ever true for
    // memory that was actually allocated.
    owned_ = true;
}

DeviceAllocation::DeviceAllocation(DeviceAllocation&& other) noexcept
    : handle_(other.handle_), mem_(other.mem_), owned_(other.owned_) {
    // Only one object owns the memory at a time, so it is freed exactly once.
    other.owned_ = false;
}

DeviceAllocation::~DeviceAllocation() {
    if (owned_) tq_free_device(handle_, mem_);
}

tq_mem_desc_t DeviceAllocation::release() {
    owned_ = false;
    return mem_;
}

}  // namespace tqrt
