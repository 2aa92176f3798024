#pragma once

#include <cstdint>

namespace tqemu {

// Device addresses carry a tag in the top byte and the device id in the next one. The tag makes
// them non-canonical on 64-bit hosts, so dereferencing one faults at once.
constexpr uint64_t kAddressTag = 0xD0;
constexpr uint64_t kOffsetBits = 48;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
// Offsets start well above zero so that small integers are never valid addresses.
constexpr uint64_t kFirstOffset = uint64_t{1} << 28;
constexpr uint64_t kPage = 4096;

inline uint64_t make_address(int devid, uint64_t offset) {
    return (kAddressTag << 56) | (static_cast<uint64_t>(devid) << kOffsetBits) | offset;
}

// Device id of an address, -1 when it is not a device address.
inline int address_device(uint64_t address) {
    if ((address >> 56) != kAddressTag) {
        return -1;
    }
    return static_cast<int>((address >> kOffsetBits) & 0xFF);
}

}  // namespace tqemu
