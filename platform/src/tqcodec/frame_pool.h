#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

#include "tq/tqlib.h"

namespace tqcodec {

// Device buffers for decoded pictures on one device. A buffer handed out is an AVBufferRef whose
// data is the device address (never a host pointer); its last unref gives the memory back here,
// so frames stay valid after their decoder closed (each buffer shares ownership of the pool).
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    // Opens a context on `device_id`; null with *status set when the device cannot be opened.
    static std::shared_ptr<FramePool> open(int device_id, int keep, int* status);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of `size` bytes; null with *status set when the device has no memory left.
    AVBufferRef* get(size_t size, int* status);
    tq_handle_t handle() const { return handle_; }
    // How many free buffers are kept for reuse; the others are freed.
    void set_keep(int keep);

private:
    FramePool(tq_handle_t handle, int keep) : handle_(handle), keep_(keep) {}
    void give_back(tq_mem_desc_t mem);
    static void release_buffer(void* opaque, uint8_t* data);

    tq_handle_t handle_;
    size_t keep_;
    std::mutex mutex_;
    std::vector<tq_mem_desc_t> free_;
};

}  // namespace tqcodec
