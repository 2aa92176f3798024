/*
 * Checks host mappings of device memory, which act as a separate host copy: host writes reach the
 * device only through a flush, and device writes reach the host only through an invalidate. Whole
 * and partial syncs touch only their own byte range. MappingTest's SetUp allocates 256 bytes and
 * maps them into host_. TearDown unmaps them, unless a test already did so and cleared host_, and
 * then frees the memory. device_byte reads device memory directly, bypassing the mapping. A
 * parameterised case maps and unmaps blocks of 2 GiB and more.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/emu_fixture.h"

class MappingTest : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        mem_ = alloc(256);
        unsigned long long vmem = 0;
        ASSERT_EQ(tq_mem_mmap_device_mem(handle_, &mem_, &vmem), TQ_SUCCESS);
        host_ = reinterpret_cast<uint8_t*>(vmem);
    }
    void TearDown() override {
        if (host_ != nullptr) EXPECT_EQ(tq_mem_unmap_device_mem(handle_, host_, 256), TQ_SUCCESS);
        tq_free_device(handle_, mem_);
        EmuTest::TearDown();
    }
    // Copies one byte from the device at offset, so the value shows what the device holds, not
    // what the host copy holds.
    uint8_t device_byte(unsigned int offset) {
        uint8_t b = 0;
        EXPECT_EQ(tq_memcpy_d2s_partial_offset(handle_, &b, mem_, 1, offset), TQ_SUCCESS);
        return b;
    }

    tq_mem_desc_t mem_{};
    uint8_t* host_ = nullptr;
};

TEST_F(MappingTest, HostWritesReachTheDeviceOnlyThroughFlush) {
    EXPECT_EQ(counters(0).live_mappings, 1);
    std::memset(host_, 7, 256);
    // The memset went only to the host copy, so the device still reads 0.
    EXPECT_EQ(device_byte(0), 0);
    // Flushes bytes 10 to 13 only; byte 9 before the range and byte 14 after it stay 0.
    ASSERT_EQ(tq_mem_flush_partial_device_mem(handle_, &mem_, 10, 4), TQ_SUCCESS);
    EXPECT_EQ(device_byte(9), 0);
    EXPECT_EQ(device_byte(10), 7);
    EXPECT_EQ(device_byte(14), 0);
    ASSERT_EQ(tq_mem_flush_device_mem(handle_, &mem_), TQ_SUCCESS);
    EXPECT_EQ(device_byte(255), 7);
}

TEST_F(MappingTest, DeviceWritesReachTheHostOnlyThroughInvalidate) {
    std::vector<uint8_t> ones(256, 1);
    ASSERT_EQ(tq_memcpy_s2d(handle_, mem_, ones.data()), TQ_SUCCESS);
    // The device copy is not yet visible through the host mapping.
    EXPECT_EQ(host_[0], 0);
    ASSERT_EQ(tq_mem_invalidate_partial_device_mem(handle_, &mem_, 0, 1), TQ_SUCCESS);
    EXPECT_EQ(host_[0], 1);
    EXPECT_EQ(host_[1], 0);
    ASSERT_EQ(tq_mem_invalidate_device_mem(handle_, &mem_), TQ_SUCCESS);
    EXPECT_EQ(host_[255], 1);
}

TEST_F(MappingTest, SyncOfASubRangeTouchesOnlyThatRange) {
    std::memset(host_, 3, 256);
    // A descriptor for bytes 100 to 109 of the mapped block; flushing it has to find the mapping
    // that encloses it.
    tq_mem_desc_t sub = tq_mem_from_device(tq_mem_get_device_addr(mem_) + 100, 10);
    ASSERT_EQ(tq_mem_flush_device_mem(handle_, &sub), TQ_SUCCESS);
    EXPECT_EQ(device_byte(99), 0);
    EXPECT_EQ(device_byte(100), 3);
    EXPECT_EQ(device_byte(110), 0);
}

TEST_F(MappingTest, BadMappingCallsAreRefused) {
    // 250 + 7 = 257 runs past the 256-byte block.
    EXPECT_EQ(tq_mem_flush_partial_device_mem(handle_, &mem_, 250, 7), TQ_ERR_RANGE);
    EXPECT_EQ(tq_mem_flush_device_mem(handle_, nullptr), TQ_ERR_PARAM);
    // Unmapping needs the exact mapped size, 256.
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, host_, 255), TQ_ERR_PARAM);  // wrong size
    int local = 0;
    // A pointer that is not a mapping is refused.
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, &local, 4), TQ_ERR_PARAM);

    // Flushing memory that has no mapping is a caller error.
    tq_mem_desc_t other = alloc(16);
    EXPECT_EQ(tq_mem_flush_device_mem(handle_, &other), TQ_ERR_PARAM);
    tq_free_device(handle_, other);
}

TEST_F(MappingTest, MappingOutlivesAFreeUntilUnmapped) {
    // Freeing the device memory leaves the mapping in place.
    tq_free_device(handle_, mem_);
    host_[0] = 5;  // still valid host memory
    EXPECT_EQ(counters(0).live_allocations, 0);
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, host_, 256), TQ_SUCCESS);
    // Cleared so that TearDown does not unmap a second time.
    host_ = nullptr;
}

// Every size the device hands out unmaps with the size it reports. The blocks are never written, so
// gigabytes cost no host memory.
class LargeMappingTest : public EmuTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(LargeMappingTest, MapsAndUnmapsWithTheDeviceSize) {
    // A 4 GiB budget lets blocks of up to 0xFFFFFFFF bytes fit.
    ASSERT_EQ(tqemu_set_memory_size(0, 4ULL << 30), 0);
    tq_mem_desc_t mem = alloc(GetParam());
    unsigned long long vmem = 0;
    ASSERT_EQ(tq_mem_mmap_device_mem(handle_, &mem, &vmem), TQ_SUCCESS);
    EXPECT_EQ(counters(0).live_mappings, 1);
    // The unmap size comes from the descriptor, so the descriptor must carry the full 32-bit size.
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, reinterpret_cast<void*>(vmem), tq_mem_get_device_size(mem)),
              TQ_SUCCESS);
    EXPECT_EQ(counters(0).live_mappings, 0);
    tq_free_device(handle_, mem);
}

// 2^31 and 0xFFFFFFFF, the largest size an unsigned int can hold.
INSTANTIATE_TEST_SUITE_P(FromTwoGiB, LargeMappingTest, ::testing::Values(1u << 31, 0xFFFFFFFFu));
