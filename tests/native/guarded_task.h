#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace kova::testing {

// A test's task on a thread of its own. Unless its result was taken, the destructor first runs
// `release` (closing or stopping what the task may wait in) and then joins, so a test that leaves
// early on a failed assertion ends instead of waiting forever for a blocked task.
template <typename Result>
class GuardedTask {
public:
    template <typename Body>
    GuardedTask(std::function<void()> release, Body&& body)
        : release_(std::move(release)), future_(std::async(std::launch::async, std::forward<Body>(body))) {}
    GuardedTask(const GuardedTask&) = delete;
    GuardedTask& operator=(const GuardedTask&) = delete;
    ~GuardedTask() {
        if (!future_.valid()) return;
        release_();
        future_.wait();
    }

    Result get() { return future_.get(); }
    template <typename Rep, typename Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> limit) const {
        return future_.wait_for(limit);
    }

private:
    std::function<void()> release_;
    std::future<Result> future_;
};

template <typename Body>
GuardedTask<std::invoke_result_t<Body>> start_task(std::function<void()> release, Body&& body) {
    return GuardedTask<std::invoke_result_t<Body>>(std::move(release), std::forward<Body>(body));
}

// The release of tasks that may wait in `queue`: closing it, which wakes every waiter.
template <typename Queue>
std::function<void()> closing(Queue& queue) {
    return [&queue] { queue.close(); };
}

}  // namespace kova::testing
