#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "kova/status.h"
#include "zodezud/result_queue.h"

namespace kova::detail {

// A queue size checked at construction; throws KovaRuntimeError "invalid argument" below 1.
inline int checked_queue_size(int size) {
    if (size < 1) {
        SPDLOG_ERROR("a tracker queue size must be at least 1, got {}", size);
        throw KovaRuntimeError("invalid argument");
    }
    return size;
}

// The input side of an asynchronous tracker controller: the lock and signal its worker waits
// on, the stop flag, and the worker thread itself.
struct WorkerInput {
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::thread thread;

    // Sets stop under the input lock, wakes the worker and every caller blocked on `results`,
    // then joins the worker if it was started.
    template <typename Result>
    void shut_down(ResultQueue<Result>& results) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            ready.notify_all();
        }
        results.stop();
        if (started) thread.join();
    }
};

// Runs process(result) for one frame; a frame that throws is logged, leaves `result` empty
// and gives its exception, to be handed on with the result. Null when the frame succeeded.
template <typename Result, typename Process>
std::exception_ptr run_frame(Result& result, const char* tracker_name, Process&& process) {
    try {
        process(result);
        return nullptr;
    } catch (...) {
        SPDLOG_ERROR("{} tracker worker: a frame failed", tracker_name);
        result = Result{};
        return std::current_exception();
    }
}

}  // namespace kova::detail
