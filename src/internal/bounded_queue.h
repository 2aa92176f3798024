#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/spin_wait.h"

namespace kova::detail {

// What a push does when the queue holds `capacity()` items.
enum class OnFull {
    wait,         // block until there is room or the queue closes
    drop_newest,  // the pushed item is not queued; it stays with the caller
    drop_oldest,  // the oldest queued item leaves to make room
    refuse,       // like drop_newest, reported as a refusal rather than a drop
};

// What close() does with queued items.
enum class CloseMode {
    drain,    // pops still hand out what was queued, then report the end
    discard,  // queued items are destroyed at once; pops report the end
};

enum class PushResult {
    pushed,          // queued
    dropped_oldest,  // queued, after the oldest item left
    dropped_newest,  // not queued (OnFull::drop_newest); the item stays with the caller
    refused,         // not queued (OnFull::refuse); the item stays with the caller
    closed,          // not queued, the queue is closed; the item stays with the caller
};

// The part of a queue a worker thread needs: closing it and handing it a failure.
class QueueControl {
public:
    virtual void close(CloseMode mode) = 0;
    virtual void set_error(std::exception_ptr error) = 0;

protected:
    ~QueueControl() = default;
};

// A first-in-first-out queue of at most `capacity` items between threads.
//
// Thread contract: every member may be called from any number of threads at once, except the
// destructor. The destructor closes the queue (discard) and waits until every thread blocked
// in push or pop has left, so an owner may destroy a queue that others still wait on, as long
// as no new call starts once destruction began.
//
// Items leave the queue by pop, by OnFull::drop_oldest (handed to the pusher, or destroyed),
// by a discarding close, or with the queue. Items dropped or discarded are destroyed outside
// the queue's lock, so an item's destructor may free device memory or take other locks.
//
// The error slot holds one failure (typically of the worker feeding the queue): the next pop,
// pop_for or try_pop raises it once, before any queued item, and every blocked pop wakes for it.
template <typename T>
class BoundedQueue final : public QueueControl {
public:
    static constexpr size_t unbounded = std::numeric_limits<size_t>::max();

    // A queue of capacity 0 holds nothing: refusing pushes fail, waiting ones block until close.
    // With a spin budget, a pop first polls for that long before it sleeps, for hand-offs
    // between busy threads that are shorter than a wake-up.
    explicit BoundedQueue(size_t capacity, std::chrono::microseconds spin = std::chrono::microseconds(0))
        : capacity_(capacity), spin_(spin) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    ~BoundedQueue() {
        std::deque<T> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        close_locked(CloseMode::discard, dropped);
        left_.wait(lock, [this] { return waiters_ == 0; });
    }

    // Queues `item`, moving from it only when the result is pushed or dropped_oldest.
    // With drop_oldest, the item that left goes to `*evicted` when given, else it is destroyed.
    PushResult push(T&& item, OnFull on_full = OnFull::wait, T* evicted = nullptr) {
        std::optional<T> oldest;
        PushResult result;
        bool wake_all = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (on_full == OnFull::wait && !closed_ && items_.size() >= capacity_) {
                ++waiters_;
                not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
                leave_locked();
            }
            if (closed_) return PushResult::closed;
            result = PushResult::pushed;
            if (items_.size() >= capacity_) {
                if (on_full == OnFull::drop_newest) return PushResult::dropped_newest;
                if (on_full == OnFull::refuse || items_.empty()) return PushResult::refused;
                oldest.emplace(std::move(items_.front()));
                items_.pop_front();
                result = PushResult::dropped_oldest;
            }
            items_.push_back(std::move(item));
            size_hint_.store(items_.size(), std::memory_order_release);
            wake_all = item_watchers_ > 0;
        }
        notify(not_empty_, wake_all);
        if (oldest && evicted != nullptr) *evicted = std::move(*oldest);
        return result;
    }

    // The oldest item; waits for one. Empty once the queue is closed and has nothing more to
    // hand out. Raises a failure put into the error slot.
    std::optional<T> pop() { return pop_until(std::nullopt); }

    // As pop, waiting at most `timeout`; empty also on time-out (finished() tells which).
    template <typename Rep, typename Period>
    std::optional<T> pop_for(const std::chrono::duration<Rep, Period>& timeout) {
        return pop_until(std::chrono::steady_clock::now() + timeout);
    }

    // As pop, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        raise_error_locked();
        if (items_.empty()) return std::nullopt;
        return take_front_locked();
    }

    // Waits until an item is queued (true) or nothing more will come out (false), taking
    // nothing: with several consumers, another may take the item first. A pending failure
    // counts as ready, so the next pop raises it.
    bool wait_ready() {
        std::unique_lock<std::mutex> lock(mutex_);
        watch_locked(lock, not_empty_, item_watchers_, [this] { return !items_.empty() || closed_ || error_; });
        return !items_.empty() || error_;
    }

    // Waits until `ready(number of queued items)` holds (true), or the queue closes or a failure
    // is pending without it holding (false), taking nothing. `ready` runs under the queue's lock
    // and may also look at atomics that another thread changes before calling wake().
    template <typename Ready>
    bool wait_items(Ready ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        watch_locked(lock, not_empty_, item_watchers_, [&] { return ready(items_.size()) || closed_ || error_; });
        return ready(items_.size());
    }

    // Wakes the threads in wait_items to look at their condition again, for a change outside
    // the queue.
    void wake() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        not_empty_.notify_all();
    }

    // Waits until fewer than `limit` items are queued (true) or the queue closes (false),
    // queueing nothing: for a producer that must not take its next input before it can hand
    // the result on. The limit may be below the capacity. With several producers, another may
    // fill the room first.
    bool wait_room(size_t limit = std::numeric_limits<size_t>::max()) {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t below = std::min(limit, capacity_);
        watch_locked(lock, not_full_, room_watchers_, [&] { return closed_ || items_.size() < below; });
        return !closed_;
    }

    // Every queued item, oldest first, taken at once (e.g. to free them).
    std::deque<T> take_all() {
        std::deque<T> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(items_);
            size_hint_.store(0, std::memory_order_relaxed);
        }
        not_full_.notify_all();
        return all;
    }

    // Ends the queue: pushes fail from now on and every waiter wakes. Closing again may turn a
    // drain into a discard, never the reverse.
    void close(CloseMode mode = CloseMode::drain) override {
        std::deque<T> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        close_locked(mode, dropped);
        // `dropped` is destroyed after the lock is released (declared before it).
    }

    void set_error(std::exception_ptr error) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = std::move(error);
            error_hint_.store(true, std::memory_order_release);
        }
        not_empty_.notify_all();
    }

    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // Nothing will ever come out again: closed with nothing queued and no failure pending.
    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ && items_.empty() && !error_;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    size_t capacity() const { return capacity_; }

    // Threads blocked in push or pop right now.
    int blocked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiters_;
    }

private:
    std::optional<T> pop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (spin_.count() > 0) {
            spin_until(
                [this] {
                    return size_hint_.load(std::memory_order_acquire) > 0 ||
                           closed_hint_.load(std::memory_order_acquire) ||
                           error_hint_.load(std::memory_order_acquire);
                },
                spin_);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [this] { return !items_.empty() || closed_ || error_; };
        if (!ready()) {
            ++waiters_;
            if (deadline) {
                not_empty_.wait_until(lock, *deadline, ready);
            } else {
                not_empty_.wait(lock, ready);
            }
            leave_locked();
        }
        raise_error_locked();
        if (items_.empty()) return std::nullopt;
        return take_front_locked();
    }

    std::optional<T> take_front_locked() {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        size_hint_.store(items_.size(), std::memory_order_relaxed);
        notify(not_full_, room_watchers_ > 0);
        return item;
    }

    void raise_error_locked() {
        if (!error_) return;
        std::exception_ptr error = std::move(error_);
        error_ = nullptr;
        error_hint_.store(false, std::memory_order_relaxed);
        std::rethrow_exception(error);
    }

    void close_locked(CloseMode mode, std::deque<T>& dropped) {
        closed_ = true;
        closed_hint_.store(true, std::memory_order_release);
        if (mode == CloseMode::discard) {
            dropped.swap(items_);
            size_hint_.store(0, std::memory_order_relaxed);
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    // A watcher takes nothing, so one wake-up could be lost on it: while any watches, every
    // waiter wakes.
    static void notify(std::condition_variable& condition, bool watched) {
        if (watched) {
            condition.notify_all();
        } else {
            condition.notify_one();
        }
    }

    // Waits on `condition` until `done` holds, counted among the `watchers` that take nothing.
    template <typename Done>
    void watch_locked(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int& watchers,
                      Done done) {
        if (done()) return;
        ++waiters_;
        ++watchers;
        condition.wait(lock, done);
        --watchers;
        leave_locked();
    }

    void leave_locked() {
        if (--waiters_ == 0 && closed_) left_.notify_all();
    }

    const size_t capacity_;
    const std::chrono::microseconds spin_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::condition_variable left_;
    std::deque<T> items_;
    std::exception_ptr error_;
    int waiters_ = 0;
    // Threads in wait_items and wait_room: they take nothing from the wake-up they get.
    int item_watchers_ = 0;
    int room_watchers_ = 0;
    bool closed_ = false;
    // Copies of the state above for the lock-free polling of a spinning pop.
    std::atomic<size_t> size_hint_{0};
    std::atomic<bool> closed_hint_{false};
    std::atomic<bool> error_hint_{false};
};

}  // namespace kova::detail
