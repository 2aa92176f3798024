#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace kova {

// A first-in-first-out queue of bounded capacity between two threads.
// close(): no more pushes; pops drain what is left, then fail.
// cancel(): pushes and pops fail at once (items left are dropped with the queue).
// Every wait ends on close or cancel, so no thread waits after its peer stopped.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    void set_capacity(size_t capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity == 0 ? 1 : capacity;
        not_full_.notify_all();
    }

    // Waits while full; false once closed or cancelled, leaving `item` with the caller.
    bool push(T&& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [this] { return items_.size() < capacity_ || closed_ || cancelled_; });
        if (closed_ || cancelled_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }

    // Waits for an item; false once closed and empty, or cancelled.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [this] { return !items_.empty() || closed_ || cancelled_; });
        if (cancelled_ || items_.empty()) return false;
        take_front(item);
        return true;
    }

    // Takes an item without waiting; false when none is ready or the queue is cancelled.
    bool try_pop(T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_ || items_.empty()) return false;
        take_front(item);
        return true;
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    // No item will ever come out again.
    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_ || (closed_ && items_.empty());
    }

private:
    void take_front(T& item) {
        item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
    }

    size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> items_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace kova
