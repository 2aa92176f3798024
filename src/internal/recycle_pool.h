#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

namespace kova::detail {

// Device objects (images, tensors) that a pipeline makes per frame and gets back once their consumer
// is done: handed out again instead of allocated afresh. At most `limit` objects are kept, whatever
// their keys (size, format, type); giving one more frees the longest kept, so objects of a size no
// longer used go first. Everything kept is freed with the pool. Any number of threads may call it.
template <typename Key, typename T>
class RecyclePool {
public:
    explicit RecyclePool(size_t limit) : limit_(limit) {}
    RecyclePool(const RecyclePool&) = delete;
    RecyclePool& operator=(const RecyclePool&) = delete;

    // The most recently kept object of `key`, else make().
    template <typename Make>
    T take(const Key& key, Make make) {
        if (std::optional<T> kept = take_kept(key)) return std::move(*kept);
        return make();
    }

    // Keeps `object` for a later take of `key`; the object it displaces is freed outside the lock.
    void give(Key key, T object) {
        std::optional<Entry> displaced;
        std::lock_guard<std::mutex> lock(mutex_);
        if (limit_ == 0) return;
        if (kept_.size() >= limit_) {
            displaced.emplace(std::move(kept_.front()));
            kept_.pop_front();
        }
        kept_.push_back(Entry{std::move(key), std::move(object)});
    }

    size_t kept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_.size();
    }

private:
    struct Entry {
        Key key;
        T object;
    };

    std::optional<T> take_kept(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = kept_.rbegin(); entry != kept_.rend(); ++entry) {
            if (!(entry->key == key)) continue;
            std::optional<T> object(std::move(entry->object));
            kept_.erase(std::next(entry).base());
            return object;
        }
        return std::nullopt;
    }

    const size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Entry> kept_;
};

}  // namespace kova::detail
