/*
 * Checks that StopSignal::pause works as a sleep that can be cut short: it returns true after the
 * full time while running, returns false soon after stop is called from another thread, and
 * returns false at once when already stopped.
 */
#include "internal/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "guarded_task.h"

namespace {

using kova::detail::StopSignal;
using Clock = std::chrono::steady_clock;

// A pause lasts its time while running, ends early on a stop, and is skipped once stopped.
TEST(StopSignal, PauseLastsUntilTimeOrStop) {
    StopSignal signal;
    const auto begin = Clock::now();
    EXPECT_TRUE(signal.pause(std::chrono::milliseconds(20)));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(20));
    EXPECT_FALSE(signal.stopped());

    // The stop lambda goes to start_task beside the body; the 20 ms sleep gives the body time to
    // enter its hour-long pause, and the one-minute limit only proves it ended early.
    auto pausing = kova::testing::start_task([&] { signal.stop(); }, [&] {
        const auto start = Clock::now();
        const bool running = signal.pause(std::chrono::hours(1));
        return std::make_pair(running, Clock::now() - start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal.stop();
    const auto [running, waited] = pausing.get();
    EXPECT_FALSE(running);
    EXPECT_LT(waited, std::chrono::minutes(1));
    EXPECT_TRUE(signal.stopped());

    const auto after = Clock::now();
    EXPECT_FALSE(signal.pause(std::chrono::hours(1)));
    EXPECT_LT(Clock::now() - after, std::chrono::minutes(1));
}

}  // namespace
