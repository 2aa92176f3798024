#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "host_buffer.h"

namespace tqemu {

// Host blocks that backed freed device memory or host mappings, kept for the next request of the
// same size class. A fresh block pays a page fault (and the kernel's zeroing) for every page it
// touches; a stream of frames of one size reuses warm pages instead. Bounded: at most `limit` bytes
// are kept, the oldest kept block going first.
class BlockCache : public std::enable_shared_from_this<BlockCache> {
public:
    // Host memory on loan from the cache; it goes back to the cache when the lease ends.
    class Block {
    public:
        Block() = default;
        Block(Block&&) noexcept = default;
        Block& operator=(Block&&) noexcept = default;
        ~Block();

        // False when the memory could not be obtained.
        bool ok() const { return buffer_ != nullptr && buffer_->ok(); }
        char* data() const { return buffer_->data(); }

    private:
        friend class BlockCache;
        std::shared_ptr<BlockCache> cache_;
        std::unique_ptr<HostBuffer> buffer_;
    };

    explicit BlockCache(size_t limit) : limit_(limit) {}

    // At least `size` bytes: a kept block of that size class, else a new one.
    Block obtain(size_t size);
    // Drops the oldest kept blocks until no more than `room` bytes are kept.
    void trim(size_t room);
    size_t kept_bytes() const;

private:
    using Kept = std::list<std::unique_ptr<HostBuffer>>;  // newest first

    void keep(std::unique_ptr<HostBuffer> buffer);
    void trim_locked(size_t room);

    const size_t limit_;
    mutable std::mutex mutex_;
    Kept kept_;
    std::multimap<size_t, Kept::iterator> by_size_;
    size_t kept_bytes_ = 0;
};

}  // namespace tqemu
