#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "internal/bounded_queue.h"
#include "kova/status.h"

namespace kova::detail {

// A tracker worker's results, each a value or the exception of its frame, in frame order.
// stop() wakes every waiter on both sides; results already queued are still handed out.
template <typename Result>
class ResultQueue {
public:
    explicit ResultQueue(int capacity) : queue_(static_cast<size_t>(capacity)) {}

    // Waits for room; false (result dropped) once stopped.
    bool put(Result value, std::exception_ptr error = nullptr) {
        return queue_.push(Entry{std::move(value), std::move(error)}) == PushResult::pushed;
    }

    // The oldest result; rethrows its frame's exception (or a failure of the worker itself);
    // throws KovaRuntimeError "tracker controller stopped" when stopped with nothing left.
    Result take() {
        std::optional<Entry> entry = queue_.pop();
        if (!entry) throw KovaRuntimeError("tracker controller stopped");
        if (entry->error) std::rethrow_exception(entry->error);
        return std::move(entry->value);
    }

    bool stopped() const { return queue_.closed(); }

    void stop() { queue_.close(CloseMode::drain); }

    // Where a worker that died outside a frame leaves its failure.
    QueueControl& control() { return queue_; }

private:
    struct Entry {
        Result value;
        std::exception_ptr error;
    };
    BoundedQueue<Entry> queue_;
};

}  // namespace kova::detail
