#pragma once

#include <cstdint>

#include <tq/tqcv.h>

namespace kova {

// Buffer free callbacks of encoder frames: the first ends the frame's device picture and host
// bookkeeping buffer (its opaque value is the frame's release record); the second does nothing.
void tqBufferDeviceMemFree(void* opaque, uint8_t* data);
void tqBufferDeviceMemFree2(void* opaque, uint8_t* data);

namespace encoder {

// What one encoder frame owns: the converted picture and the host buffer FFmpeg's bookkeeping
// points at. Destroying the record releases both.
struct FrameRelease {
    tq_image* picture = nullptr;
    uint8_t* host = nullptr;
    uint8_t* second = nullptr;
    uint8_t* third = nullptr;

    FrameRelease() = default;
    FrameRelease(const FrameRelease&) = delete;
    FrameRelease& operator=(const FrameRelease&) = delete;
    ~FrameRelease();
};

}  // namespace encoder
}  // namespace kova
