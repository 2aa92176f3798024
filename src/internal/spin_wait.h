#pragma once

#include <chrono>
#include <thread>

namespace kova::detail {

// Polls `ready`, yielding the core between looks, for at most `budget` before the caller falls
// back to a blocking wait. A hand-off between two busy threads then costs neither a sleep nor a
// wake-up, which take far longer than the short jobs handed over; yielding rather than pausing
// lets a thread just woken onto this core run at once. Returns whether `ready` held.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace kova::detail
