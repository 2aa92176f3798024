#include "block_cache.h"

namespace tqemu {

namespace {
constexpr size_t kPage = 4096;

// Blocks below this come from the C heap, which already recycles them cheaply; they are not kept.
constexpr size_t kSmallestKept = HostBuffer::kPageThreshold;

size_t size_class(size_t size) { return size < kSmallestKept ? size : (size + kPage - 1) / kPage * kPage; }
}  // namespace

BlockCache::Block::~Block() {
    if (cache_ != nullptr && buffer_ != nullptr && buffer_->ok()) {
        cache_->keep(std::move(buffer_));
    }
}

BlockCache::Block BlockCache::obtain(size_t size) {
    Block block;
    const size_t cls = size_class(size);
    if (cls >= kSmallestKept) {
        block.cache_ = shared_from_this();
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = by_size_.find(cls); it != by_size_.end()) {
            block.buffer_ = std::move(*it->second);
            kept_.erase(it->second);
            by_size_.erase(it);
            kept_bytes_ -= cls;
            return block;
        }
    }
    block.buffer_ = std::make_unique<HostBuffer>(cls);
    return block;
}

void BlockCache::keep(std::unique_ptr<HostBuffer> buffer) {
    const size_t cls = buffer->size();
    if (cls > limit_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    trim_locked(limit_ - cls);
    kept_.push_front(std::move(buffer));
    by_size_.emplace(cls, kept_.begin());
    kept_bytes_ += cls;
}

void BlockCache::trim(size_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    trim_locked(room);
}

void BlockCache::trim_locked(size_t room) {
    while (kept_bytes_ > room) {
        const size_t cls = kept_.back()->size();
        // Equal keys keep their insertion order, so the oldest block of its class heads its range.
        by_size_.erase(by_size_.find(cls));
        kept_.pop_back();
        kept_bytes_ -= cls;
    }
}

size_t BlockCache::kept_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
}

}  // namespace tqemu
