#pragma once

#include <chrono>

#include "internal/bounded_queue.h"

namespace kova::detail {

// A stop request for a thread that pauses between attempts (retries, reconnect back-off,
// pacing): its pauses end as soon as it is stopped. The pause is a timed pop on an empty queue
// that nothing is pushed to; the stop closes that queue.
//
// Thread contract: every member may be called from any thread at once; a stop is final.
class StopSignal {
public:
    void stop() { wake_.close(CloseMode::discard); }
    bool stopped() const { return wake_.closed(); }

    // Pauses for `duration`, less when stopped first; whether still running afterwards.
    template <typename Rep, typename Period>
    bool pause(const std::chrono::duration<Rep, Period>& duration) {
        wake_.pop_for(duration);
        return !stopped();
    }

private:
    BoundedQueue<bool> wake_{0};
};

}  // namespace kova::detail
