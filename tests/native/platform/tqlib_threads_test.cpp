/*
 * Runs emulator library calls from several threads at once, using the EmuTest fixture's shared
 * handle_. In the first test eight threads each open a context of their own. For 200 rounds each
 * thread allocates on alternating contexts, uploads a pattern unique to it, reads the data back
 * through the shared handle and counts mismatches; afterwards no allocation may stay live. The
 * second test arms 100 injected failures of tq_get_chipid and runs four threads of 100 calls each,
 * expecting exactly 100 injected errors in total.
 */
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/emu_fixture.h"

using ThreadsTest = EmuTest;

// Many threads allocate, copy through their own memory and free at once; every byte must come back.
TEST_F(ThreadsTest, ConcurrentAllocationsAndCopiesStayIsolated) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            tq_handle_t own = nullptr;
            if (tq_dev_request(&own, 0) != TQ_SUCCESS) {
                ++failures[t];
                return;
            }
            // Each thread uses a buffer of a different length, from 4096 to 4103 bytes.
            std::vector<uint8_t> src(4096 + t), back(4096 + t);
            for (int round = 0; round < kRounds; ++round) {
                // The pattern depends on both t and round, so reading back another thread's data
                // or a stale round would fail the comparison.
                for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31 + t + round);
                tq_mem_desc_t mem{};
                // Alternate between the shared handle and this thread's own context.
                tq_handle_t h = round % 2 ? own : handle_;
                if (tq_malloc_device_byte(h, &mem, static_cast<unsigned>(src.size())) != TQ_SUCCESS ||
                    tq_memcpy_s2d(h, mem, src.data()) != TQ_SUCCESS ||
                    tq_memcpy_d2s(handle_, back.data(), mem) != TQ_SUCCESS || back != src) {
                    ++failures[t];
                }
                // Freed on every round, even when a copy failed, so live_allocations can return to
                // zero.
                tq_free_device(h, mem);
            }
            tq_dev_free(own);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(counters(0).live_allocations, 0);
}

// Injected failures are consumed exactly once each, however many threads race for them.
TEST_F(ThreadsTest, InjectionCountsAreExactUnderContention) {
    tqemu_fail_next("tq_get_chipid", 100);
    std::vector<int> failed(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &failed] {
            unsigned int chip;
            // A call adds one only when it returns TQ_ERR_INJECTED; 400 calls race for the 100
            // armed failures.
            for (int i = 0; i < 100; ++i) failed[t] += tq_get_chipid(handle_, &chip) == TQ_ERR_INJECTED;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed[0] + failed[1] + failed[2] + failed[3], 100);
}
