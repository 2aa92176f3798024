// The image unit's worker pool: every stripe once, callers that make progress on their own, nested
// loops, errors, and workers that sleep rather than spin between loops.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "guarded_task.h"
#include "platform/src/tqcv/parallel_loop.h"
#include "platform/src/tqcv/worker_pool.h"

namespace {

using tqcv_emu::WorkerPool;

// Opens once `count` parties have arrived, or when released.
class Gate {
public:
    // count is the number of arrivals that opens the gate; it may go below zero and the gate stays
    // open.
    explicit Gate(int count) : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The last arrival wakes every waiter; earlier ones sleep until count reaches zero, by
        // arrivals or by release.
        if (--count_ <= 0) changed_.notify_all();
        changed_.wait(lock, [&] { return count_ <= 0; });
    }
    // Opens the gate at once whatever the count, so every waiter returns.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = 0;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
};

// Reads a thread's CPU-time clock as seconds.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

class WorkerPoolSizes : public ::testing::TestWithParam<int> {};

TEST_P(WorkerPoolSizes, EveryStripeRunsOnceWhileManyThreadsStartLoops) {
    WorkerPool pool(GetParam());
    constexpr int kCallers = 6, kLoops = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int loop = 0; loop < kLoops; ++loop) {
                // Stripe counts 1 to 17, varied by loop and caller so loops of different sizes
                // overlap in the pool; each stripe must run exactly once per loop.
                const int stripes = 1 + (loop * 7 + c) % 17;
                std::vector<std::atomic<int>> runs(stripes);
                pool.run(stripes, [&](int stripe) { runs[stripe].fetch_add(1); });
                for (auto& r : runs) wrong += r.load() != 1;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkerPoolSizes, ::testing::Values(1, 2, 8));

TEST(WorkerPool, StripesShareOutOverEveryThreadAndIdleWorkersUseNoCpu) {
    constexpr int kThreads = 6;
    WorkerPool pool(kThreads);
    // The caller's thread counts among the pool's threads: six stripes on six distinct threads
    // give five worker clocks.
    ASSERT_EQ(pool.threads(), kThreads);
    // Each stripe waits for all the others, so each runs on a thread of its own.
    Gate all_running(kThreads);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<clockid_t> worker_clocks;
    auto task = kova::testing::start_task<>([&] { all_running.release(); }, [&] {
        const auto caller = std::this_thread::get_id();
        pool.run(kThreads, [&](int) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                clockid_t clock;
                // Only worker threads are measured, since the caller goes on running the test.
                if (std::this_thread::get_id() != caller && pthread_getcpuclockid(pthread_self(), &clock) == 0) {
                    worker_clocks.push_back(clock);
                }
            }
            all_running.arrive_and_wait();
        });
    });
    ASSERT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    task.get();
    EXPECT_EQ(threads.size(), static_cast<size_t>(kThreads));
    ASSERT_EQ(worker_clocks.size(), static_cast<size_t>(kThreads - 1));
    // Between loops the workers wait without spinning or yielding: they take no CPU time at all.
    double before = 0, after = 0;
    // The five workers' summed CPU time over 200 ms between loops must stay under 2 ms.
    for (clockid_t clock : worker_clocks) before += cpu_seconds(clock);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (clockid_t clock : worker_clocks) after += cpu_seconds(clock);
    EXPECT_LT(after - before, 0.002);
}

TEST(WorkerPool, CallerFinishesItsLoopAloneWhileEveryWorkerIsBusy) {
    WorkerPool pool(2);
    // Another thread's loop holds its caller and the only worker until ours is done.
    Gate busy(3), done(3);
    const auto release = [&] {
        busy.release();
        done.release();
    };
    auto other = kova::testing::start_task<>(release, [&] {
        pool.run(2, [&](int) {
            busy.arrive_and_wait();
            done.arrive_and_wait();
        });
    });
    std::set<std::thread::id> threads;
    auto ours = kova::testing::start_task<>(release, [&] {
        busy.arrive_and_wait();  // passes once both stripes of the other loop hold their threads
        pool.run(8, [&](int) { threads.insert(std::this_thread::get_id()); });
        return threads.size();
    });
    ASSERT_EQ(ours.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // All eight stripes of our loop ran on one thread, its caller's.
    EXPECT_EQ(ours.get(), 1U);
    done.arrive_and_wait();
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    other.get();
}

// 8 outer stripes each start 8 inner stripes, 64 in all, every inner one on its outer stripe's
// thread.
TEST(WorkerPool, LoopsStartedInsideStripesRunOnTheStripesThread) {
    WorkerPool pool(4);
    std::atomic<int> inner_runs{0}, elsewhere{0};
    auto task = kova::testing::start_task<>([] {}, [&] {
        pool.run(8, [&](int) {
            const auto outer = std::this_thread::get_id();
            pool.run(8, [&](int) {
                ++inner_runs;
                elsewhere += std::this_thread::get_id() != outer;
            });
        });
    });
    ASSERT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    task.get();
    EXPECT_EQ(inner_runs.load(), 64);
    EXPECT_EQ(elsewhere.load(), 0);
}

// Stripes 3, 8 and 13 throw and the other 13 finish; finished is already 13 when run rethrows, so
// it waits for every stripe first.
TEST(WorkerPool, FirstErrorReachesTheCallerAfterEveryOtherStripe) {
    WorkerPool pool(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(16,
                          [&](int stripe) {
                              if (stripe % 5 == 3) throw std::runtime_error("stripe failed");
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              ++finished;
                          }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 13);
    // The pool goes on serving loops.
    std::atomic<int> runs{0};
    pool.run(16, [&](int) { ++runs; });
    EXPECT_EQ(runs.load(), 16);
}

struct ThreadSetting {
    const char* text;
    int threads;
};

class ImageThreadsSetting : public ::testing::TestWithParam<ThreadSetting> {};

// The text sets the count when it is a whole number from 1 to 256; null, empty, 0, 257, negative
// or trailing words fall back to the second argument.
TEST_P(ImageThreadsSetting, CountsOrFallsBackToTheCores) {
    EXPECT_EQ(tqcv_emu::image_threads(GetParam().text, 6), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Values, ImageThreadsSetting,
                         ::testing::Values(ThreadSetting{nullptr, 6}, ThreadSetting{"", 6}, ThreadSetting{"1", 1},
                                           ThreadSetting{"256", 256}, ThreadSetting{"0", 6},
                                           ThreadSetting{"257", 6}, ThreadSetting{"-3", 6},
                                           ThreadSetting{"4 threads", 6}));

// As the cases show, work in stripe units is rounded down, 1.9 to 1 and 5.5 to 5, kept at least 1,
// and capped by items (3) and threads (8 or 1).
struct StripeCase {
    double stripes_of_work;  // in kStripeNanoseconds
    int items, threads, stripes;
};

class StripeCount : public ::testing::TestWithParam<StripeCase> {};

TEST_P(StripeCount, FollowsTheWorkUpToItemsAndThreads) {
    const StripeCase& c = GetParam();
    EXPECT_EQ(tqcv_emu::stripe_count(c.stripes_of_work * tqcv_emu::kStripeNanoseconds, c.items, c.threads), c.stripes);
}

INSTANTIATE_TEST_SUITE_P(Loops, StripeCount,
                         ::testing::Values(StripeCase{0, 100, 8, 1}, StripeCase{1.9, 100, 8, 1},
                                           StripeCase{5.5, 576, 8, 5}, StripeCase{40, 1080, 8, 8},
                                           StripeCase{40, 3, 8, 3}, StripeCase{40, 1080, 1, 1}));

// For no, some and much work, the parts of [3,1000) sorted by start must join end to start with no
// gap or overlap, and their count must equal stripe_count for 997 items on the shared pool's
// thread count.
TEST(ParallelFor, CoversTheRangeOnceInConsecutiveParts) {
    for (const double stripes_of_work : {0.0, 3.0, 100.0}) {
        const double nanoseconds = stripes_of_work * tqcv_emu::kStripeNanoseconds;
        std::mutex mutex;
        std::vector<cv::Range> parts;
        tqcv_emu::parallel_for(cv::Range(3, 1000), nanoseconds, [&](const cv::Range& part) {
            std::lock_guard<std::mutex> lock(mutex);
            parts.push_back(part);
        });
        std::sort(parts.begin(), parts.end(), [](const cv::Range& a, const cv::Range& b) { return a.start < b.start; });
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.front().start, 3);
        EXPECT_EQ(parts.back().end, 1000);
        for (size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].start, parts[i - 1].end) << stripes_of_work;
        EXPECT_EQ(static_cast<int>(parts.size()),
                  tqcv_emu::stripe_count(nanoseconds, 997, tqcv_emu::image_workers().threads()));
    }
}

}  // namespace
