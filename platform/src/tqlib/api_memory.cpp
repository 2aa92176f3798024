// Device memory, memory descriptors and host mappings.

#include <cstring>

#include "checked.h"

using namespace tqemu;

namespace {

// A mask with the three lowest bits set, so masks from 1 to 7 are valid.
constexpr int kAllHeaps = 7;

// The lowest heap of a mask, recorded in the descriptor.
unsigned int first_heap(int heap_mask) {
    // The mask must be nonzero or this loop never ends; allocate guarantees that. Mask 6 (binary
    // 110) gives heap 1.
    unsigned int id = 0;
    while (((heap_mask >> id) & 1) == 0) {
        ++id;
    }
    return id;
}

tq_status_t sync_mapped(tq_handle_t handle, tq_mem_desc_t* mem, uint64_t offset, uint64_t length,
                        SyncDirection direction) {
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (mem == nullptr) return TQ_ERR_PARAM;
    DeviceRange range;
    // The range is checked even when length is 0, so a bad descriptor or offset still fails.
    if (tq_status_t status = checked_range(*dev, *mem, offset, length, &range); status != TQ_SUCCESS) {
        return status;
    }
    // A zero-length sync succeeds without calling the device.
    if (length == 0) {
        return TQ_SUCCESS;
    }
    // The sync address is the descriptor's address plus the offset; a refused sync is reported as
    // TQ_ERR_PARAM.
    return dev->sync(mem->u.device.device_addr + offset, length, direction) ? TQ_SUCCESS : TQ_ERR_PARAM;
}

tq_status_t allocate(tq_handle_t handle, tq_mem_desc_t* mem, int heap_mask, unsigned int size) {
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    // The mask must pick at least one of the three heaps and no other bit; a null descriptor is
    // refused before anything is allocated.
    if (mem == nullptr || heap_mask <= 0 || heap_mask > kAllHeaps) return TQ_ERR_PARAM;
    uint64_t address = 0;
    if (tq_status_t status = dev->allocate(size, heap_mask, &address); status != TQ_SUCCESS) {
        return status;
    }
    *mem = tq_mem_from_device(address, size);
    mem->flags.gmem_heapid = first_heap(heap_mask);
    return TQ_SUCCESS;
}

}  // namespace

extern "C" {

tq_status_t tq_malloc_device_byte_heap_mask(tq_handle_t handle, tq_mem_desc_t* mem, int heap_mask,
                                            unsigned int size) {
    TQEMU_INJECTION_POINT();
    return allocate(handle, mem, heap_mask, size);
}

tq_status_t tq_malloc_device_byte(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int size) {
    TQEMU_INJECTION_POINT();
    // Without a mask, every heap is allowed, so the recorded heap id is 0.
    return allocate(handle, mem, kAllHeaps, size);
}

void tq_free_device(tq_handle_t handle, tq_mem_desc_t mem) {
    Device* dev = checked_device(handle);
    // System descriptors and unknown handles are ignored silently, as the function returns
    // nothing.
    if (dev == nullptr || mem.flags.mem_type != TQ_MEM_TYPE_DEVICE) {
        return;
    }
    // Only the start of an allocation frees it; anything else is ignored rather than corrupting state.
    dev->free(mem.u.device.device_addr);
}

tq_mem_desc_t tq_mem_from_device(unsigned long long device_addr, unsigned int size) {
    tq_mem_desc_t mem;
    // Zeroing first leaves every field not set below at 0; dmabuf_fd is then set to -1.
    std::memset(&mem, 0, sizeof mem);
    mem.u.device.device_addr = device_addr;
    mem.u.device.dmabuf_fd = -1;
    mem.flags.mem_type = TQ_MEM_TYPE_DEVICE;
    mem.size = size;
    return mem;
}

void tq_set_device_mem(tq_mem_desc_t* mem, unsigned int size, unsigned long long device_addr) {
    if (mem != nullptr) {
        *mem = tq_mem_from_device(device_addr, size);
    }
}

tq_mem_desc_t tq_mem_from_system(void* system_addr) {
    tq_mem_desc_t mem;
    std::memset(&mem, 0, sizeof mem);
    // The size stays 0 and no device is involved.
    mem.u.system.system_addr = system_addr;
    mem.flags.mem_type = TQ_MEM_TYPE_SYSTEM;
    return mem;
}

// Reads the device field regardless of mem_type, so a system descriptor yields whatever the union
// holds.
unsigned long long tq_mem_get_device_addr(tq_mem_desc_t mem) { return mem.u.device.device_addr; }

unsigned int tq_mem_get_device_size(tq_mem_desc_t mem) { return mem.size; }

tq_status_t tq_mem_mmap_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned long long* vmem) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (mem == nullptr || vmem == nullptr) return TQ_ERR_PARAM;
    DeviceRange range;
    if (tq_status_t status = checked_range(*dev, *mem, 0, mem->size, &range); status != TQ_SUCCESS) {
        return status;
    }
    // The whole descriptor is mapped; a null result means the mapping failed and is reported as
    // out of memory.
    char* host = dev->map(range, mem->u.device.device_addr, mem->size);
    if (host == nullptr) return TQ_ERR_NOMEM;
    *vmem = reinterpret_cast<unsigned long long>(host);
    return TQ_SUCCESS;
}

tq_status_t tq_mem_unmap_device_mem(tq_handle_t handle, void* vmem, unsigned int size) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (vmem == nullptr) return TQ_ERR_PARAM;
    // The pointer and size are passed to the device as given; if the device refuses the unmap, the
    // call reports TQ_ERR_PARAM.
    return dev->unmap(vmem, size) ? TQ_SUCCESS : TQ_ERR_PARAM;
}

tq_status_t tq_mem_flush_device_mem(tq_handle_t handle, tq_mem_desc_t* mem) {
    TQEMU_INJECTION_POINT();
    // mem is checked here because mem->size is read before sync_mapped; the partial forms leave
    // that check to sync_mapped.
    if (mem == nullptr) return TQ_ERR_PARAM;
    return sync_mapped(handle, mem, 0, mem->size, SyncDirection::kFlush);
}

tq_status_t tq_mem_flush_partial_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int offset,
                                            unsigned int len) {
    TQEMU_INJECTION_POINT();
    // The offset and length are checked against the descriptor inside sync_mapped.
    return sync_mapped(handle, mem, offset, len, SyncDirection::kFlush);
}

tq_status_t tq_mem_invalidate_device_mem(tq_handle_t handle, tq_mem_desc_t* mem) {
    TQEMU_INJECTION_POINT();
    if (mem == nullptr) return TQ_ERR_PARAM;
    // Same path as flush, differing only in the direction passed to the device.
    return sync_mapped(handle, mem, 0, mem->size, SyncDirection::kInvalidate);
}

tq_status_t tq_mem_invalidate_partial_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int offset,
                                                 unsigned int len) {
    TQEMU_INJECTION_POINT();
    return sync_mapped(handle, mem, offset, len, SyncDirection::kInvalidate);
}

}  // extern "C"
