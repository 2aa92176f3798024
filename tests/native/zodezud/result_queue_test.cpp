#include "zodezud/result_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "kova/status.h"

namespace {

using kova::detail::ResultQueue;

std::string take_outcome(ResultQueue<int>& queue) {
    try {
        return std::to_string(queue.take());
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Stopping wakes a taker whether it is already waiting or arrives later; either way it is told
// why instead of waiting forever. The queue outlives the taker, so the order is free.
TEST(ResultQueue, StopWakesTakersWithAnError) {
    ResultQueue<int> queue(1);
    auto taker = std::async(std::launch::async, [&] { return take_outcome(queue); });
    queue.stop();
    EXPECT_EQ(taker.get(), "tracker controller stopped");
    EXPECT_EQ(take_outcome(queue), "tracker controller stopped");
    EXPECT_FALSE(queue.put(1));
}

// Results come out in order; a frame's failure reaches the taker of that frame only.
TEST(ResultQueue, KeepsOrderAndReportsAFramesFailure) {
    ResultQueue<int> queue(3);
    ASSERT_TRUE(queue.put(1));
    ASSERT_TRUE(queue.put(0, std::make_exception_ptr(kova::KovaRuntimeError("frame failed"))));
    ASSERT_TRUE(queue.put(3));
    EXPECT_EQ(take_outcome(queue), "1");
    EXPECT_THROW(queue.take(), kova::KovaRuntimeError);
    EXPECT_EQ(take_outcome(queue), "3");
}

// A full queue holds the producer back until a result is taken.
TEST(ResultQueue, FullQueueWaitsForRoom) {
    ResultQueue<int> queue(1);
    ASSERT_TRUE(queue.put(1));
    auto producer = std::async(std::launch::async, [&] { return queue.put(2); });
    EXPECT_EQ(take_outcome(queue), "1");
    EXPECT_TRUE(producer.get());
    EXPECT_EQ(take_outcome(queue), "2");
}

}  // namespace
