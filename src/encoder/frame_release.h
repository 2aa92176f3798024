#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tq/tqcv.h>

#include "internal/recycle_pool.h"

namespace kova {

// Buffer free callbacks of encoder frames: the first ends the frame's device picture and host
// bookkeeping buffer (its opaque value is the frame's release record); the second does nothing.
void tqBufferDeviceMemFree(void* opaque, uint8_t* data);
void tqBufferDeviceMemFree2(void* opaque, uint8_t* data);

namespace encoder {

struct HostFree {
    void operator()(uint8_t* data) const;
};
// The zeroed host buffer FFmpeg's bookkeeping of a device frame points at; nothing writes it.
using HostBuffer = std::unique_ptr<uint8_t, HostFree>;
// Host buffers of frames the encoder is done with, by size, for the next frames: a new one per
// frame costs its zeroing, and amid the picture conversions' temporaries of about its size it
// keeps the heap growing into fresh pages.
using HostBuffers = detail::RecyclePool<size_t, HostBuffer>;

// A zeroed host buffer of `size` bytes, a kept one when there is; null when out of memory.
HostBuffer take_host_buffer(HostBuffers& kept, size_t size);

// What one encoder frame owns: the converted picture and the host buffer FFmpeg's bookkeeping
// points at. Destroying the record releases the picture and gives the buffer back to `kept`.
struct FrameRelease {
    tq_image* picture = nullptr;
    HostBuffer host;
    size_t host_size = 0;
    std::shared_ptr<HostBuffers> kept;  // outlives the encoder while its frames are in flight
    uint8_t* second = nullptr;
    uint8_t* third = nullptr;

    FrameRelease() = default;
    FrameRelease(const FrameRelease&) = delete;
    FrameRelease& operator=(const FrameRelease&) = delete;
    ~FrameRelease();
};

}  // namespace encoder
}  // namespace kova
