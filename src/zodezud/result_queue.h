#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "kova/status.h"

namespace kova::detail {

// Bounded queue of a worker's results, each a value or the exception of its frame.
// stop() wakes every waiter on both sides; waiters then leave instead of blocking.
template <typename Result>
class ResultQueue {
public:
    explicit ResultQueue(int capacity) : capacity_(capacity) {}

    // Waits for room; false (result dropped) once stopped.
    bool put(Result value, std::exception_ptr error = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [&] { return stop_ || static_cast<int>(entries_.size()) < capacity_; });
        if (stop_) return false;
        entries_.push_back(Entry{std::move(value), error});
        ready_.notify_one();
        return true;
    }

    // The oldest result; rethrows its frame's exception; throws KovaRuntimeError
    // "tracker controller stopped" when stopped with nothing left.
    Result take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiters_;
        ready_.wait(lock, [&] { return stop_ || !entries_.empty(); });
        --waiters_;
        if (entries_.empty()) {
            if (waiters_ == 0) left_.notify_all();
            throw KovaRuntimeError("tracker controller stopped");
        }
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        space_.notify_one();
        if (stop_ && waiters_ == 0) left_.notify_all();
        if (entry.error) std::rethrow_exception(entry.error);
        return std::move(entry.value);
    }

    // True once stopped, read under the queue's lock.
    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    // Stops, wakes every waiter and waits until callers blocked in take() have left.
    void stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        stop_ = true;
        ready_.notify_all();
        space_.notify_all();
        left_.wait(lock, [&] { return waiters_ == 0; });
    }

private:
    struct Entry {
        Result value;
        std::exception_ptr error;
    };
    const int capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::condition_variable left_;
    std::deque<Entry> entries_;
    int waiters_ = 0;
    bool stop_ = false;
};

}  // namespace kova::detail
