/*
 * Tests TensorMapQueue. push_data appends a name-to-tensor map, and get_data hands the maps back
 * in push order. clear_data empties the queue and deletes the tensors it held. The memory fixture
 * resets the emulator and records its counters, then compares against them to tell whether device
 * tensors were released. Destroying a queue without clear_data leaves its tensors alive for their
 * owner to delete.
 */
#include "kova/tensor_map_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kova/handle.h"
#include "kova/tensor.h"
#include "tq/emu.h"

namespace kova {
namespace {

using TensorMap = std::map<std::string, Tensor*>;

TEST(TensorMapQueue, HandsOutMapsFirstInFirstOut) {
    TensorMapQueue queue;
    Tensor a({1}, TQ_FLOAT32), b({1}, TQ_FLOAT32), c({1}, TQ_FLOAT32);
    EXPECT_EQ(queue.push_data({{"a", &a}}), 0);
    EXPECT_EQ(queue.push_data({{"b", &b}}), 0);
    EXPECT_EQ(queue.get_queue_size(), 2);

    // The map passed to get_data is overwritten, not merged: "old" is gone after the first call.
    TensorMap taken = {{"old", &c}};
    EXPECT_EQ(queue.get_data(taken), 0);
    EXPECT_EQ(taken, (TensorMap{{"a", &a}}));
    EXPECT_EQ(queue.get_data(taken), 0);
    EXPECT_EQ(taken, (TensorMap{{"b", &b}}));
    // On an empty queue get_data returns 1 and leaves `taken` exactly as the last successful call
    // left it.
    EXPECT_EQ(queue.get_data(taken), 1);
    EXPECT_EQ(taken, (TensorMap{{"b", &b}}));
    EXPECT_EQ(queue.get_queue_size(), 0);
}

class TensorMapQueueMemory : public ::testing::Test {
protected:
    void SetUp() override {
        tqemu_reset();
        tqemu_get_counters(-1, &before_);
    }
    // Device tensor with mapped host memory.
    Tensor* device_tensor() { return new Tensor(handle_, {2, 8}, TQ_FLOAT32, true, true); }
    // With `released` true, each live counter must be back at its SetUp value; with false, each
    // must differ from it.
    void expect_counters(bool released) {
        tqemu_counters_t now;
        tqemu_get_counters(-1, &now);
        EXPECT_EQ(now.live_allocations == before_.live_allocations, released);
        EXPECT_EQ(now.live_bytes == before_.live_bytes, released);
        EXPECT_EQ(now.live_mappings == before_.live_mappings, released);
    }

    Handle handle_{0};
    tqemu_counters_t before_{};
};

TEST_F(TensorMapQueueMemory, ClearDataReleasesEveryQueuedTensorOnce) {
    TensorMapQueue queue;
    Tensor* shared = device_tensor();
    // `shared` sits in both maps; the test expects clear_data to free it once, together with "a"
    // and "d", bringing every counter back to the baseline.
    queue.push_data({{"a", device_tensor()}, {"b", shared}});
    queue.push_data({{"c", shared}, {"d", device_tensor()}});
    expect_counters(false);
    EXPECT_EQ(queue.clear_data(), 0);
    EXPECT_EQ(queue.get_queue_size(), 0);
    expect_counters(true);
}

// A queue going out of scope frees nothing; the counters only return after the owner's own delete.
TEST_F(TensorMapQueueMemory, DestructionLeavesTheTensorsToTheirOwner) {
    Tensor* tensor = device_tensor();
    {
        TensorMapQueue queue;
        queue.push_data({{"a", tensor}});
    }
    expect_counters(false);
    delete tensor;
    expect_counters(true);
}

}  // namespace
}  // namespace kova
