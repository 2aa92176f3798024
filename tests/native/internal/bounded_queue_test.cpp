#include "internal/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "guarded_task.h"
#include "internal/worker.h"

namespace {

using kova::detail::BoundedQueue;
using kova::detail::CloseMode;
using kova::detail::OnFull;
using kova::detail::PushResult;
using kova::detail::Worker;
using kova::testing::closing;
using kova::testing::start_task;

// True once `count` threads wait in the queue; false after ten seconds.
template <typename T>
bool wait_blocked(const BoundedQueue<T>& queue, int count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.blocked() < count) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<int> contents(BoundedQueue<int>& queue) {
    std::vector<int> out;
    while (auto item = queue.try_pop()) out.push_back(*item);
    return out;
}

// Two producers and a consumer through a queue of two: each producer's items arrive in its
// order and none is lost or doubled.
TEST(BoundedQueue, KeepsEachProducersOrder) {
    BoundedQueue<int> queue(2);
    constexpr int kPerProducer = 2000;
    auto produce = [&](int base) {
        for (int i = 0; i < kPerProducer; ++i) {
            int item = base + i;
            ASSERT_EQ(queue.push(std::move(item)), PushResult::pushed);
        }
    };
    auto a = start_task(closing(queue), [&] { produce(0); });
    auto b = start_task(closing(queue), [&] { produce(100000); });
    int next_a = 0, next_b = 100000;
    for (int n = 0; n < 2 * kPerProducer; ++n) {
        auto item = queue.pop();
        ASSERT_TRUE(item);
        int& next = *item < 100000 ? next_a : next_b;
        ASSERT_EQ(*item, next);
        ++next;
    }
    a.get();
    b.get();
    EXPECT_EQ(next_a, kPerProducer);
    EXPECT_EQ(next_b, 100000 + kPerProducer);
    EXPECT_EQ(queue.size(), 0u);
}

// Every policy on a full queue of two holding 1, 2 when 3 is pushed.
TEST(BoundedQueue, FullQueuePolicies) {
    struct Case {
        OnFull policy;
        PushResult result;
        std::vector<int> after;
        bool item_kept;  // the pushed item still the caller's
        int evicted;     // -1: none
    };
    const Case cases[] = {
        {OnFull::drop_newest, PushResult::dropped_newest, {1, 2}, true, -1},
        {OnFull::drop_oldest, PushResult::dropped_oldest, {2, 3}, false, 1},
        {OnFull::refuse, PushResult::refused, {1, 2}, true, -1},
    };
    for (const Case& c : cases) {
        BoundedQueue<std::unique_ptr<int>> queue(2);
        queue.push(std::make_unique<int>(1));
        queue.push(std::make_unique<int>(2));
        auto item = std::make_unique<int>(3);
        std::unique_ptr<int> evicted;
        EXPECT_EQ(queue.push(std::move(item), c.policy, &evicted), c.result);
        EXPECT_EQ(item != nullptr, c.item_kept);
        EXPECT_EQ(evicted ? *evicted : -1, c.evicted);
        std::vector<int> after;
        while (auto left = queue.try_pop()) after.push_back(**left);
        EXPECT_EQ(after, c.after);
    }

    // wait: the push completes once a pop made room.
    BoundedQueue<int> queue(2);
    queue.push(1);
    queue.push(2);
    auto pusher = start_task(closing(queue), [&] { return queue.push(3); });
    ASSERT_TRUE(wait_blocked(queue, 1));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue.pop(), 1);
    EXPECT_EQ(pusher.get(), PushResult::pushed);
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 3}));

    // capacity 0 holds nothing.
    BoundedQueue<int> none(0);
    EXPECT_EQ(none.push(1, OnFull::refuse), PushResult::refused);
    EXPECT_EQ(none.push(1, OnFull::drop_oldest), PushResult::refused);
}

// Items leaving by drop_oldest or a discarding close are destroyed outside the queue's lock:
// their destructor may use the queue (as one freeing device memory may take other locks).
TEST(BoundedQueue, DroppedItemsAreDestroyedOutsideTheLock) {
    struct Probe {
        BoundedQueue<Probe>* queue = nullptr;
        std::atomic<int>* destroyed = nullptr;
        Probe(BoundedQueue<Probe>* q, std::atomic<int>* d) : queue(q), destroyed(d) {}
        Probe(Probe&& o) noexcept : queue(o.queue), destroyed(o.destroyed) { o.queue = nullptr; }
        Probe& operator=(Probe&& o) noexcept {
            std::swap(queue, o.queue);
            std::swap(destroyed, o.destroyed);
            return *this;
        }
        ~Probe() {
            if (queue != nullptr) {
                (void)queue->size();  // takes the queue's lock
                ++*destroyed;
            }
        }
    };
    std::atomic<int> destroyed{0};
    BoundedQueue<Probe> queue(1);
    queue.push(Probe(&queue, &destroyed));
    queue.push(Probe(&queue, &destroyed), OnFull::drop_oldest);
    EXPECT_EQ(destroyed, 1);
    queue.close(CloseMode::discard);
    EXPECT_EQ(destroyed, 2);
}

// close wakes blocked producers and consumers; drain still hands out what was queued,
// discard drops it.
TEST(BoundedQueue, CloseWakesBlockedProducersAndConsumers) {
    {
        BoundedQueue<int> empty(1);
        auto c1 = start_task(closing(empty), [&] { return empty.pop(); });
        auto c2 = start_task(closing(empty), [&] { return empty.pop_for(std::chrono::hours(1)); });
        ASSERT_TRUE(wait_blocked(empty, 2));
        empty.close(CloseMode::drain);
        EXPECT_FALSE(c1.get());
        EXPECT_FALSE(c2.get());
        EXPECT_TRUE(empty.finished());
        EXPECT_EQ(empty.push(5), PushResult::closed);
    }
    for (CloseMode mode : {CloseMode::drain, CloseMode::discard}) {
        BoundedQueue<int> full(1);
        full.push(1);
        auto p1 = start_task(closing(full), [&] { return full.push(2); });
        auto p2 = start_task(closing(full), [&] { return full.push(3); });
        ASSERT_TRUE(wait_blocked(full, 2));
        full.close(mode);
        EXPECT_EQ(p1.get(), PushResult::closed);
        EXPECT_EQ(p2.get(), PushResult::closed);
        EXPECT_EQ(contents(full), mode == CloseMode::drain ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_FALSE(full.pop());
    }
}

// pop_for ends on time-out with the queue still open.
TEST(BoundedQueue, PopForTimesOut) {
    BoundedQueue<int> queue(1);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
    EXPECT_FALSE(queue.finished());
    queue.push(7);
    EXPECT_EQ(queue.pop_for(std::chrono::milliseconds(20)), 7);
}

// wait_ready wakes for an item without taking it, and reports the end of the queue.
TEST(BoundedQueue, WaitReadyTakesNothing) {
    BoundedQueue<int> queue(2);
    auto waiter = start_task(closing(queue), [&] { return queue.wait_ready(); });
    ASSERT_TRUE(wait_blocked(queue, 1));
    queue.push(4);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(queue.size(), 1u);
    queue.close(CloseMode::discard);
    EXPECT_FALSE(queue.wait_ready());
}

// wait_room wakes once a pop made room below its limit, queueing nothing, and reports the end
// of the queue. A pusher blocked beside it is not left waiting when a pop wakes the watcher.
TEST(BoundedQueue, WaitRoomQueuesNothingAndLosesNoWakeUp) {
    BoundedQueue<int> queue(3);
    queue.push(1);
    queue.push(2);
    EXPECT_TRUE(queue.wait_room());
    auto waiter = start_task(closing(queue), [&] { return queue.wait_room(2); });
    ASSERT_TRUE(wait_blocked(queue, 1));
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(queue.size(), 1u);

    BoundedQueue<int> full(1);
    full.push(2);
    auto room = start_task(closing(full), [&] { return full.wait_room(); });
    auto pusher = start_task(closing(full), [&] { return full.push(3); });
    ASSERT_TRUE(wait_blocked(full, 2));
    EXPECT_EQ(full.pop(), 2);
    ASSERT_EQ(pusher.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pusher.get(), PushResult::pushed);
    full.close();
    room.get();  // true or false, depending on which wake-up came first; it must end
    EXPECT_FALSE(full.wait_room());
    EXPECT_EQ(contents(full), (std::vector<int>{3}));
}

// wait_items waits for a count of items, or for wake() after a change outside the queue, takes
// nothing, and reports false on close. A pop blocked beside it still gets the next item.
TEST(BoundedQueue, WaitItemsWakesForCountOrWakeCall) {
    BoundedQueue<int> queue(4);
    std::atomic<bool> last{false};
    auto waiter = start_task(closing(queue), [&] {
        return queue.wait_items([&](size_t count) { return count >= 3 || (last && count > 0); });
    });
    auto consumer = start_task(closing(queue), [&] { return queue.pop(); });
    ASSERT_TRUE(wait_blocked(queue, 2));
    queue.push(1);
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), 1);
    queue.push(2);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    last = true;
    queue.wake();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(queue.size(), 1u);

    auto closed = start_task(closing(queue), [&] { return queue.wait_items([](size_t n) { return n >= 3; }); });
    ASSERT_TRUE(wait_blocked(queue, 1));
    queue.close();
    EXPECT_FALSE(closed.get());
}

// A failure in the error slot wakes a blocked pop and is raised once, before queued items.
TEST(BoundedQueue, ErrorSlotIsRaisedByTheNextPop) {
    BoundedQueue<int> queue(4);
    auto consumer = start_task(closing(queue), [&] { return queue.pop(); });
    ASSERT_TRUE(wait_blocked(queue, 1));
    queue.set_error(std::make_exception_ptr(std::runtime_error("worker failed")));
    EXPECT_THROW(consumer.get(), std::runtime_error);

    queue.push(1);
    queue.set_error(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_FALSE(queue.finished());
    EXPECT_THROW(queue.try_pop(), std::runtime_error);
    EXPECT_EQ(queue.pop(), 1);
}

// Destroying a queue wakes the threads blocked in it and waits until they have left.
TEST(BoundedQueue, DestructionWakesWaiters) {
    auto empty = std::make_unique<BoundedQueue<int>>(1);
    auto full = std::make_unique<BoundedQueue<int>>(1);
    full->push(1);
    auto consumer = std::async(std::launch::async, [q = empty.get()] { return q->pop(); });
    auto producer = std::async(std::launch::async, [q = full.get()] { return q->push(2); });
    // Destruction is what must wake them: a failure here is left to the test's time-out.
    wait_blocked(*empty, 1);
    wait_blocked(*full, 1);
    empty.reset();
    full.reset();
    EXPECT_FALSE(consumer.get());
    EXPECT_EQ(producer.get(), PushResult::closed);
}

// A spinning pop still sees an item pushed later and the end of the queue.
TEST(BoundedQueue, SpinningPopSeesItemsAndClose) {
    BoundedQueue<int> queue(1, std::chrono::microseconds(200));
    auto consumer = start_task(closing(queue), [&] {
        std::vector<int> got;
        while (auto item = queue.pop()) got.push_back(*item);
        return got;
    });
    for (int i = 0; i < 100; ++i) queue.push(int(i));
    queue.close();
    EXPECT_EQ(consumer.get().size(), 100u);
}

// The worker's body ends when stop closes its input; a body's exception lands in the output's
// error slot; the destructor stops and joins.
TEST(Worker, StopsJoinsAndHandsOnFailures) {
    BoundedQueue<int> input(4), output(4);
    {
        Worker worker(
            [&] {
                while (auto item = input.pop()) {
                    if (*item < 0) throw std::runtime_error("negative item");
                    output.push(*item * 2);
                }
            },
            input, output);
        input.push(1);
        EXPECT_EQ(output.pop(), 2);
        input.push(-1);
        EXPECT_THROW(output.pop(), std::runtime_error);
        worker.join();  // the body ended with its exception
    }

    BoundedQueue<int> in2(4), out2(4);
    std::atomic<bool> ended{false};
    {
        Worker worker([&] {
            while (in2.pop()) {
            }
            ended = true;
        }, in2, out2);
        EXPECT_TRUE(worker.started());
    }  // the destructor closes in2 and joins
    EXPECT_TRUE(ended);
    EXPECT_TRUE(in2.closed());
    EXPECT_EQ(out2.try_pop(), std::nullopt);
}

// Closing the input with drain and joining lets the worker finish what was queued.
TEST(Worker, DrainsBeforeStopping) {
    BoundedQueue<int> input(8), output(8);
    Worker worker([&] { while (auto item = input.pop()) output.push(int(*item)); }, input, output);
    for (int i = 0; i < 5; ++i) input.push(int(i));
    input.close(CloseMode::drain);
    worker.join();
    EXPECT_EQ(output.size(), 5u);
}

}  // namespace
