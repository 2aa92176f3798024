#pragma once

#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kova::detail {

// Polls `ready` for at most `budget` before the caller falls back to a blocking wait.
// A hand-off between two threads that are both busy then costs neither a sleep nor a
// wake-up, which take far longer than the short jobs handed over. Returns whether `ready` held.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
#if defined(__SSE2__)
        _mm_pause();
#endif
    }
    return true;
}

}  // namespace kova::detail
