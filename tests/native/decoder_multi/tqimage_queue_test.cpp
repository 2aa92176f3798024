#include "cvwrapper/tqimage_queue.h"

#include <tq/emu.h>

#include "cvwrapper/device_fixture.h"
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

}  // namespace
}  // namespace kova::testing
