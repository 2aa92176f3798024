#include "decoder_multi/channel_take.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <utility>

namespace kova::testing {
namespace {

// A channel queue of numbered frames; `between` runs right after a look that found it empty, as the
// decoding thread may run between the reader's steps.
struct FakeQueue {
    int Pop(int& frame) {
        if (frames.empty()) {
            if (between) std::exchange(between, nullptr)();
            return 1;
        }
        frame = frames.front();
        frames.pop_front();
        return 0;
    }
    std::deque<int> frames;
    std::function<void()> between;
};

TEST(ChannelTake, HandsOutQueuedFramesOfAStoppedChannelBeforeTheEnd) {
    FakeQueue queue{{7, 8}, nullptr};
    std::atomic<bool> stopped{true};
    int frame = 0;
    EXPECT_EQ(take_or_end(queue, frame, stopped), 0);
    EXPECT_EQ(frame, 7);
    EXPECT_EQ(take_or_end(queue, frame, stopped), 0);
    EXPECT_EQ(frame, 8);
    EXPECT_EQ(take_or_end(queue, frame, stopped), -1);
}

TEST(ChannelTake, EmptyRunningChannelHasNoFrameYet) {
    FakeQueue queue;
    std::atomic<bool> stopped{false};
    int frame = 0;
    EXPECT_EQ(take_or_end(queue, frame, stopped), 1);
}

// The thread queues its last frame and stops just after the reader found the queue empty: the
// reader must not report the end while that frame waits.
TEST(ChannelTake, LastFrameQueuedRightBeforeTheStopIsNotLeftBehind) {
    FakeQueue queue;
    std::atomic<bool> stopped{false};
    queue.between = [&] {
        queue.frames.push_back(30);
        stopped = true;
    };
    int frame = 0;
    EXPECT_EQ(take_or_end(queue, frame, stopped), 1);
    EXPECT_EQ(take_or_end(queue, frame, stopped), 0);
    EXPECT_EQ(frame, 30);
    EXPECT_EQ(take_or_end(queue, frame, stopped), -1);
}

}  // namespace
}  // namespace kova::testing
