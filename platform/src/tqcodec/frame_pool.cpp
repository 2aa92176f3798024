/*
 * Hands out device memory blocks as AVBufferRefs whose data is the device address, reusing a held
 * block of exactly the requested size or allocating a new one. When a buffer's last reference
 * goes, release_buffer passes its block to give_back, which holds it while fewer than keep are
 * held and frees it otherwise. Each buffer's Lease holds a shared_ptr to the pool, so the pool and
 * its device handle outlive every buffer it gave out.
 */
#include "frame_pool.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace tqcodec {

namespace {

struct Lease {
    std::shared_ptr<FramePool> pool;
    tq_mem_desc_t mem;
};

}  // namespace

std::shared_ptr<FramePool> FramePool::open(int device_id, int keep, int* status) {
    tq_handle_t handle = nullptr;
    const tq_status_t ret = tq_dev_request(&handle, device_id);
    if (ret != TQ_SUCCESS) {
        *status = AVERROR(ENODEV);
        return nullptr;
    }
    // A negative keep means no block is held for reuse.
    return std::shared_ptr<FramePool>(new FramePool(handle, keep < 0 ? 0 : keep));
}

FramePool::~FramePool() {
    for (const tq_mem_desc_t& mem : free_) tq_free_device(handle_, mem);
    tq_dev_free(handle_);
}

AVBufferRef* FramePool::get(size_t size, int* status) {
    tq_mem_desc_t mem{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < free_.size(); ++i) {
            if (tq_mem_get_device_size(free_[i]) == size) {
                mem = free_[i];
                free_.erase(free_.begin() + static_cast<long>(i));
                found = true;
                break;
            }
        }
    }
    if (!found) {
        // Zero sizes are refused, and the 32-bit bound keeps the cast to unsigned from truncating.
        if (size == 0 || size > 0xffffffffull || tq_malloc_device_byte(handle_, &mem, static_cast<unsigned>(size)) != 0) {
            *status = AVERROR(ENOMEM);
            return nullptr;
        }
    }
    auto* lease = new Lease{shared_from_this(), mem};
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tq_mem_get_device_addr(mem)));
    AVBufferRef* buffer = av_buffer_create(data, size, &FramePool::release_buffer, lease, 0);
    if (buffer == nullptr) {
        delete lease;
        give_back(mem);
        *status = AVERROR(ENOMEM);
    }
    return buffer;
}

void FramePool::set_keep(int keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lowering keep frees no held block; it only stops more from being held.
    keep_ = keep < 0 ? 0 : static_cast<size_t>(keep);
}

void FramePool::give_back(tq_mem_desc_t mem) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < keep_) {
            free_.push_back(mem);
            return;
        }
    }
    tq_free_device(handle_, mem);
}

void FramePool::release_buffer(void* opaque, uint8_t*) {
    auto* lease = static_cast<Lease*>(opaque);
    lease->pool->give_back(lease->mem);
    delete lease;
}

}  // namespace tqcodec
