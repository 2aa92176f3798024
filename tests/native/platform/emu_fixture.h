/*
 * Base fixture for tests against the device emulator. SetUp resets the emulator, records the
 * counters for id -1 and opens device 0. TearDown frees the handles from open() and then the main
 * handle. It then requires live allocations, bytes, mappings and open contexts to equal the
 * recorded values, and resets again. A test must therefore release its device memory and frames
 * before it ends.
 */
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "tq/emu.h"
#include "tq/tqlib.h"

// Resets the emulator, opens device 0 and checks that the test leaves no allocation or mapping behind.
class EmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        tqemu_reset();
        tqemu_get_counters(-1, &before_);
        ASSERT_EQ(tq_dev_request(&handle_, 0), TQ_SUCCESS);
    }

    void TearDown() override {
        // Handles are freed before the counters are read, since open contexts are among the
        // compared values.
        for (tq_handle_t h : extra_) tq_dev_free(h);
        tq_dev_free(handle_);
        tqemu_counters_t after;
        tqemu_get_counters(-1, &after);
        EXPECT_EQ(after.live_allocations, before_.live_allocations);
        EXPECT_EQ(after.live_bytes, before_.live_bytes);
        EXPECT_EQ(after.live_mappings, before_.live_mappings);
        EXPECT_EQ(after.open_contexts, before_.open_contexts);
        tqemu_reset();
    }

    // A further handle on `devid`, freed after the test.
    tq_handle_t open(int devid) {
        tq_handle_t h = nullptr;
        EXPECT_EQ(tq_dev_request(&h, devid), TQ_SUCCESS);
        extra_.push_back(h);
        return h;
    }

    // Allocates on `h`, or on the fixture's handle when `h` is null; a failed allocation is a
    // non-fatal failure and returns a zeroed descriptor.
    tq_mem_desc_t alloc(unsigned int size, tq_handle_t h = nullptr) {
        tq_mem_desc_t mem{};
        EXPECT_EQ(tq_malloc_device_byte(h ? h : handle_, &mem, size), TQ_SUCCESS);
        return mem;
    }

    static tqemu_counters_t counters(int devid = -1) {
        tqemu_counters_t c;
        tqemu_get_counters(devid, &c);
        return c;
    }

    tq_handle_t handle_ = nullptr;
    std::vector<tq_handle_t> extra_;
    tqemu_counters_t before_{};
};
