#include "cvwrapper/tqimage_queue.h"

#include <tq/emu.h>

#include <chrono>
#include <future>

#include "image/device_fixture.h"
#include "decoder_multi/image_queue.h"
#include "kova/status.h"

namespace kova::testing {
namespace {

class TQImageQueueTest : public DeviceTest {
protected:
    // Images are told apart by their width.
    TQImage image(int width) { return TQImage(handle_, 2, width, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE); }
    Handle handle_{0};
};

TEST_F(TQImageQueueTest, RefusesCapacityBelowOne) {
    for (int capacity : {0, -3}) EXPECT_THROW(TQImageQueue{capacity}, KovaRuntimeError);
}

TEST_F(TQImageQueueTest, FullQueueRefusesAndLeavesTheImageUsable) {
    TQImageQueue queue(3);
    for (int w : {4, 5, 6}) {
        TQImage img = image(w);
        ASSERT_EQ(queue.Push(img), 0);
        EXPECT_FALSE(img.is_created());
    }
    EXPECT_EQ(queue.Size(), 3);
    EXPECT_TRUE(queue.IsFull());
    TQImage extra = image(7);
    EXPECT_EQ(queue.Push(extra), 1);
    EXPECT_TRUE(extra.is_created());
    EXPECT_EQ(extra.width(), 7);
}

TEST_F(TQImageQueueTest, WrapsAroundInOrder) {
    TQImageQueue queue(3);
    for (int w : {1, 2, 3}) {
        TQImage img = image(w);
        queue.Push(img);
    }
    TQImage out;
    ASSERT_EQ(queue.Pop(out), 0);
    EXPECT_EQ(out.width(), 1);
    TQImage d = image(4);
    ASSERT_EQ(queue.Push(d), 0);
    EXPECT_EQ(queue.Size(), 3);
    EXPECT_TRUE(queue.IsFull());
    for (int w : {2, 3, 4}) {
        ASSERT_EQ(queue.Pop(out), 0);
        EXPECT_EQ(out.width(), w);
    }
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Size(), 0);
}

TEST_F(TQImageQueueTest, PopOnEmptyLeavesTargetAlone) {
    TQImageQueue queue(1);
    TQImage target = image(9);
    EXPECT_EQ(queue.Pop(target), 1);
    EXPECT_EQ(target.width(), 9);
    EXPECT_EQ(queue.Pop(), 1);
    TQImage one = image(3);
    ASSERT_EQ(queue.Push(one), 0);
    EXPECT_TRUE(queue.IsFull());
    ASSERT_EQ(queue.Pop(target), 0);
    EXPECT_EQ(target.width(), 3);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(TQImageQueueTest, DroppedAndResetImagesFreeTheirDeviceMemoryAtOnce) {
    TQImageQueue queue(4);
    const long long before = live_allocations();
    for (int w : {1, 2, 3}) {
        TQImage img = image(w);
        queue.Push(img);
    }
    EXPECT_EQ(live_allocations(), before + 3);
    ASSERT_EQ(queue.Pop(), 0);
    EXPECT_EQ(live_allocations(), before + 2);
    EXPECT_EQ(queue.Reset(), 0);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Size(), 0);
    EXPECT_EQ(live_allocations(), before);
}

// The internal form the pipelines wait on: a timed pop takes an image pushed meanwhile and times
// out on an open, empty queue; once closed it hands out what is queued, then ends at once, and
// refuses pushes with the image left to the caller.
TEST_F(TQImageQueueTest, WaitingPopEndsOnImageTimeOutOrClose) {
    detail::ImageQueue queue(2);
    TQImage out;
    EXPECT_EQ(queue.pop_for(out, std::chrono::milliseconds(10)), 1);
    auto taken = std::async(std::launch::async, [&] {
        TQImage got;
        return queue.pop_for(got, std::chrono::minutes(1)) == 0 ? got.width() : -1;
    });
    TQImage first = image(5);
    ASSERT_EQ(queue.push(first), 0);
    EXPECT_EQ(taken.get(), 5);

    TQImage queued = image(6);
    ASSERT_EQ(queue.push(queued), 0);
    queue.close();
    TQImage late = image(7);
    EXPECT_EQ(queue.push(late), 1);
    EXPECT_EQ(late.width(), 7);
    ASSERT_EQ(queue.pop_for(out, std::chrono::minutes(1)), 0);
    EXPECT_EQ(out.width(), 6);
    EXPECT_EQ(queue.pop_for(out, std::chrono::minutes(1)), 1);
    EXPECT_FALSE(queue.wait_room());
}

// A reader waiting for the end gets every image queued before the close, then -1; an open,
// empty queue has nothing yet.
TEST_F(TQImageQueueTest, TakeOrEndHandsOutQueuedImagesBeforeTheEnd) {
    detail::ImageQueue queue(3);
    TQImage out;
    EXPECT_EQ(queue.take_or_end(out), 1);
    for (int w : {7, 8}) {
        TQImage img = image(w);
        ASSERT_EQ(queue.push(img), 0);
    }
    queue.close();
    for (int w : {7, 8}) {
        ASSERT_EQ(queue.take_or_end(out), 0);
        EXPECT_EQ(out.width(), w);
    }
    EXPECT_EQ(queue.take_or_end(out), -1);
    EXPECT_EQ(out.width(), 8);
}

// Offering to a full queue in the dropping modes: the newest stays with the caller, or the
// oldest leaves and is released at once.
TEST_F(TQImageQueueTest, OfferDropsNewestOrOldest) {
    detail::ImageQueue queue(1);
    TQImage one = image(1);
    ASSERT_EQ(queue.push(one), 0);
    TQImage two = image(2);
    EXPECT_EQ(queue.offer(two, detail::OnFull::drop_newest), detail::PushResult::dropped_newest);
    EXPECT_EQ(two.width(), 2);
    const long long before = live_allocations();
    EXPECT_EQ(queue.offer(two, detail::OnFull::drop_oldest), detail::PushResult::dropped_oldest);
    EXPECT_FALSE(two.is_created());
    EXPECT_EQ(live_allocations(), before - 1);
    TQImage out;
    ASSERT_EQ(queue.pop(out), 0);
    EXPECT_EQ(out.width(), 2);
}

}  // namespace
}  // namespace kova::testing
