#pragma once

#include <exception>
#include <thread>
#include <utility>

#include "internal/bounded_queue.h"

namespace kova::detail {

// One thread running a loop that pops from an input queue. The thread is always joined.
//
// Thread contract: start, stop and join are called by the owner, one at a time (or under the
// owner's own lock); the body runs on the worker thread. An exception that leaves the body
// ends the thread and goes into the error slot of `errors`, whose next pop raises it.
// stop() closes the input queue with the worker's stop mode, so a body that loops on pop()
// ends, then joins. Declare a Worker after the queues it uses, so it is destroyed first.
class Worker {
public:
    Worker() = default;
    template <typename Body>
    Worker(Body body, QueueControl& input, QueueControl& errors, CloseMode stop_mode = CloseMode::discard) {
        start(std::move(body), input, errors, stop_mode);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // Starts the thread; once only.
    template <typename Body>
    void start(Body body, QueueControl& input, QueueControl& errors, CloseMode stop_mode = CloseMode::discard) {
        input_ = &input;
        stop_mode_ = stop_mode;
        thread_ = std::thread([body = std::move(body), &errors]() mutable {
            try {
                body();
            } catch (...) {
                errors.set_error(std::current_exception());
            }
        });
    }

    bool started() const { return thread_.joinable(); }

    // Closes the input and waits for the body to end. Does nothing when never started or
    // already stopped.
    void stop() {
        if (input_ != nullptr) input_->close(stop_mode_);
        join();
    }

    // Waits for the body to end without closing anything (after closing the input with drain,
    // to let it finish what is queued).
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    QueueControl* input_ = nullptr;
    CloseMode stop_mode_ = CloseMode::discard;
};

}  // namespace kova::detail
