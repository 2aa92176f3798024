/*
 * Checks that a destroyed FrameRelease record hands its host buffer back to the shared HostBuffers
 * pool, and that a later request of the same size gets that buffer back zeroed. It also checks
 * that the pool keeps no more buffers than its capacity, and that each record's shared pointer
 * keeps the pool alive after the encoder drops its own.
 */
#include "encoder/frame_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using kova::encoder::FrameRelease;
using kova::encoder::HostBuffers;
using kova::encoder::take_host_buffer;

// A frame's release record holding a host buffer of `size` bytes from `kept`.
std::unique_ptr<FrameRelease> frame_record(const std::shared_ptr<HostBuffers>& kept, size_t size) {
    auto record = std::make_unique<FrameRelease>();
    record->host_size = size;
    record->host = take_host_buffer(*kept, size);
    record->kept = kept;
    return record;
}

bool all_zero(const uint8_t* data, size_t size) {
    return std::all_of(data, data + size, [](uint8_t b) { return b == 0; });
}

TEST(FrameReleaseTest, FinishedFramesHandTheirZeroedHostBufferToTheNextFrameOfItsSize) {
    // One and a half bytes per pixel of a 768x576 frame: 663552 bytes.
    constexpr size_t kFrame = 768 * 576 * 3 / 2;
    auto kept = std::make_shared<HostBuffers>(2);
    auto first = frame_record(kept, kFrame);
    ASSERT_NE(first->host, nullptr);
    EXPECT_TRUE(all_zero(first->host.get(), kFrame));
    const uint8_t* buffer = first->host.get();
    first.reset();
    EXPECT_EQ(kept->kept(), 1u);

    // A request of another size gets a new buffer and leaves the kept one in the pool.
    auto other_size = frame_record(kept, kFrame / 4);
    EXPECT_NE(other_size->host.get(), buffer);
    auto next = frame_record(kept, kFrame);
    EXPECT_EQ(next->host.get(), buffer);
    EXPECT_TRUE(all_zero(next->host.get(), kFrame));
    EXPECT_EQ(kept->kept(), 0u);
}

TEST(FrameReleaseTest, KeptBuffersAreBoundedAndFramesMayOutliveTheEncoder) {
    auto kept = std::make_shared<HostBuffers>(2);
    std::vector<std::unique_ptr<FrameRelease>> in_flight;
    for (int i = 0; i < 4; ++i) in_flight.push_back(frame_record(kept, 4096));
    // Four buffers come back, but a pool built with 2 keeps only two of them.
    in_flight.clear();
    EXPECT_EQ(kept->kept(), 2u);

    auto late = frame_record(kept, 4096);
    std::weak_ptr<HostBuffers> watch = kept;
    kept.reset();  // the encoder is gone, its last frame is not
    EXPECT_FALSE(watch.expired());
    late.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
