// Copies between host memory and emulated device memory; every range is checked first.

#include <algorithm>
#include <cstring>

#include "checked.h"
#include "host_buffer.h"

using namespace tqemu;

namespace {

// Host <-> device copy of `size` bytes at device offset `offset`.
tq_status_t host_device_copy(tq_handle_t handle, const tq_mem_desc_t& mem, void* host, uint64_t size,
                             uint64_t offset, bool to_device) {
    // The device is checked first, then the host pointer, then the range; the order decides which
    // error a call with several bad arguments reports.
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (host == nullptr) return TQ_ERR_PARAM;
    DeviceRange range;
    // Both offset and size are checked against the descriptor before any byte moves, so a failing
    // call leaves both sides unchanged.
    if (tq_status_t status = checked_range(*dev, mem, offset, size, &range); status != TQ_SUCCESS) {
        return status;
    }
    // Only the memcpy itself is timed and charged to the device's in or out copy counters.
    const uint64_t start = now_ns();
    if (to_device) {
        std::memcpy(range.host, host, size);
    } else {
        std::memcpy(host, range.host, size);
    }
    dev->account_copy(to_device, now_ns() - start);
    return TQ_SUCCESS;
}

// Fills `size` bytes with a repeated pattern of `width` bytes (a partial pattern at the end).
void fill_pattern(char* dst, uint64_t size, const unsigned char* pattern, int width) {
    // An all-zero pattern of any width is handed to HostBuffer::zero rather than copied byte by
    // byte.
    if (std::all_of(pattern, pattern + width, [](unsigned char b) { return b == 0; })) {
        HostBuffer::zero(dst, size);
        return;
    }
    // A one-byte pattern reduces to memset; size 0 also lands here and writes nothing, even with a
    // wider pattern.
    if (width == 1 || size == 0) {
        std::memset(dst, pattern[0], size);
        return;
    }
    // When size is smaller than one pattern, only the first `size` bytes of the pattern are
    // written and the loop does not run.
    uint64_t filled = std::min<uint64_t>(size, static_cast<uint64_t>(width));
    std::memcpy(dst, pattern, filled);
    while (filled < size) {
        // Doubles the filled prefix on each pass by copying it onto itself. For width 4 and size
        // 10: 4 bytes, then a chunk of 4 makes 8, then a chunk of 2 makes 10. The source and
        // destination never overlap, because a chunk is at most what is already filled.
        const uint64_t chunk = std::min(filled, size - filled);
        std::memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

}  // namespace

extern "C" {

tq_status_t tq_memcpy_s2d(tq_handle_t handle, tq_mem_desc_t dst, void* src) {
    TQEMU_INJECTION_POINT();
    // Copies the descriptor's whole size from offset 0.
    return host_device_copy(handle, dst, src, dst.size, 0, true);
}

tq_status_t tq_memcpy_d2s(tq_handle_t handle, void* dst, tq_mem_desc_t src) {
    TQEMU_INJECTION_POINT();
    return host_device_copy(handle, src, dst, src.size, 0, false);
}

// The partial forms copy `size` bytes from the start of the descriptor, which may be less than its
// full size.
tq_status_t tq_memcpy_s2d_partial(tq_handle_t handle, tq_mem_desc_t dst, void* src, unsigned int size) {
    TQEMU_INJECTION_POINT();
    return host_device_copy(handle, dst, src, size, 0, true);
}

tq_status_t tq_memcpy_d2s_partial(tq_handle_t handle, void* dst, tq_mem_desc_t src, unsigned int size) {
    TQEMU_INJECTION_POINT();
    return host_device_copy(handle, src, dst, size, 0, false);
}

tq_status_t tq_memcpy_s2d_partial_offset(tq_handle_t handle, tq_mem_desc_t dst, void* src, unsigned int size,
                                         unsigned int offset) {
    TQEMU_INJECTION_POINT();
    return host_device_copy(handle, dst, src, size, offset, true);
}

tq_status_t tq_memcpy_d2s_partial_offset(tq_handle_t handle, void* dst, tq_mem_desc_t src, unsigned int size,
                                         unsigned int offset) {
    TQEMU_INJECTION_POINT();
    return host_device_copy(handle, src, dst, size, offset, false);
}

tq_status_t tq_memcpy_d2d_byte(tq_handle_t handle, tq_mem_desc_t dst, size_t dst_offset, tq_mem_desc_t src,
                               size_t src_offset, size_t size) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    DeviceRange to, from;
    // Both ranges are checked before anything moves; memmove is used because the source and
    // destination may overlap within one device.
    if (tq_status_t status = checked_range(*dev, dst, dst_offset, size, &to); status != TQ_SUCCESS) return status;
    if (tq_status_t status = checked_range(*dev, src, src_offset, size, &from); status != TQ_SUCCESS) return status;
    std::memmove(to.host, from.host, size);
    return TQ_SUCCESS;
}

tq_status_t tq_memcpy_d2d_stride(tq_handle_t handle, tq_mem_desc_t dst, int dst_stride, tq_mem_desc_t src,
                                 int src_stride, int count, int format_size) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (dst_stride < 1 || src_stride < 1 || count < 0 ||
        (format_size != 1 && format_size != 2 && format_size != 4)) {
        return TQ_ERR_PARAM;
    }
    // A zero count succeeds before any range check, so its descriptors are never examined.
    if (count == 0) return TQ_SUCCESS;
    const uint64_t element = static_cast<uint64_t>(format_size);
    // The span ends just past the last element: count 3, stride 2 and element 4 give 2 * 2 * 4 + 4
    // = 20 bytes, covering offsets 0, 8 and 16.
    const uint64_t dst_span = (static_cast<uint64_t>(count) - 1) * static_cast<uint64_t>(dst_stride) * element + element;
    const uint64_t src_span = (static_cast<uint64_t>(count) - 1) * static_cast<uint64_t>(src_stride) * element + element;
    DeviceRange to, from;
    if (tq_status_t status = checked_range(*dev, dst, 0, dst_span, &to); status != TQ_SUCCESS) return status;
    if (tq_status_t status = checked_range(*dev, src, 0, src_span, &from); status != TQ_SUCCESS) return status;
    const uint64_t dst_step = static_cast<uint64_t>(dst_stride) * element;
    const uint64_t src_step = static_cast<uint64_t>(src_stride) * element;
    for (int i = 0; i < count; ++i) {
        // The stride counts elements, not bytes, so element i sits at i * stride * format_size
        // bytes.
        std::memmove(to.host + i * dst_step, from.host + i * src_step, element);
    }
    return TQ_SUCCESS;
}

tq_status_t tq_memcpy_c2c(tq_handle_t src_handle, tq_handle_t dst_handle, tq_mem_desc_t src, tq_mem_desc_t dst,
                          bool force_dst_cdma) {
    TQEMU_INJECTION_POINT();
    (void)force_dst_cdma;  // which engine moves the data makes no difference here
    Device* from_dev = checked_device(src_handle);
    Device* to_dev = checked_device(dst_handle);
    if (from_dev == nullptr || to_dev == nullptr) return TQ_ERR_DEVICE;
    DeviceRange from, to;
    if (tq_status_t status = checked_range(*from_dev, src, 0, src.size, &from); status != TQ_SUCCESS) return status;
    // The destination range is checked with the source's size, so dst must hold at least src.size
    // bytes, whatever its own size field says.
    if (tq_status_t status = checked_range(*to_dev, dst, 0, src.size, &to); status != TQ_SUCCESS) return status;
    std::memmove(to.host, from.host, src.size);
    return TQ_SUCCESS;
}

tq_status_t tq_memset_device_ext(tq_handle_t handle, void* value, int mode, tq_mem_desc_t mem) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    // The mode is the pattern width in bytes and must be 1, 2 or 4; `value` must point to at least
    // that many bytes.
    if (value == nullptr || (mode != 1 && mode != 2 && mode != 4)) return TQ_ERR_PARAM;
    DeviceRange range;
    if (tq_status_t status = checked_range(*dev, mem, 0, mem.size, &range); status != TQ_SUCCESS) return status;
    // Fills the descriptor's whole size, ending with a partial pattern when the size is not a
    // multiple of the width.
    fill_pattern(range.host, mem.size, static_cast<const unsigned char*>(value), mode);
    return TQ_SUCCESS;
}

}  // extern "C"
