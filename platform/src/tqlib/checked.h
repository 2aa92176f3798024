#pragma once

// Argument checks shared by the device library's entry points.

#include <cstdint>

#include "address.h"
#include "device.h"
#include "emulator.h"
#include "tq/tqlib.h"

namespace tqemu {

// Fails the calling entry point when a failure was injected for it.
#define TQEMU_INJECTION_POINT()                                   \
    do {                                                          \
        if (::tqemu::Emulator::instance().should_fail(__func__)) { \
            return TQ_ERR_INJECTED;                               \
        }                                                         \
    } while (0)

// The device of a live handle, null otherwise.
inline Device* checked_device(tq_handle_t handle) { return Emulator::instance().device_of(handle); }

// Checks that `mem` is device memory of `dev` lying inside one allocation and that
// [offset, offset + length) lies inside `mem`; fills `range` with the host pointer at `offset`.
inline tq_status_t checked_range(Device& dev, const tq_mem_desc_t& mem, uint64_t offset, uint64_t length,
                                 DeviceRange* range) {
    if (mem.flags.mem_type != TQ_MEM_TYPE_DEVICE) {
        return TQ_ERR_PARAM;
    }
    const uint64_t address = mem.u.device.device_addr;
    if (address_device(address) != dev.id()) {
        return TQ_ERR_DEVICE;
    }
    if (offset > mem.size || length > mem.size - offset) {
        return TQ_ERR_RANGE;
    }
    if (!dev.find(address, mem.size, range)) {
        return TQ_ERR_RANGE;
    }
    range->host += offset;
    return TQ_SUCCESS;
}

}  // namespace tqemu
