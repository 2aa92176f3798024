#pragma once

// The image unit's worker threads: a fixed set that shares the stripes of parallel loops with the
// threads that start them.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tqcv_emu {

// Idle workers sleep on a condition variable; they never spin or yield, so a pool between loops
// costs no CPU. A loop's caller wakes one worker and each worker that finds stripes left wakes the
// next, so wake-ups stop once the stripes are handed out. The caller takes stripes as well, so a
// loop finishes even while every worker is busy with other callers' loops. Loops may start from any number of threads at once. A loop started inside a
// stripe runs on that stripe's thread alone: nesting never waits for workers.
class WorkerPool {
public:
    // `threads` counts the caller: the pool starts threads - 1 workers (none for 1 or less).
    explicit WorkerPool(int threads);
    ~WorkerPool();  // wakes and joins the workers
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that may work on one loop, the caller included.
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls body(stripe) once for each stripe in [0, stripes) and returns when all have returned.
    // The first exception a stripe throws is rethrown here, after the other stripes have finished.
    template <typename Body>
    void run(int stripes, const Body& body) {
        run_stripes(stripes, [](const void* b, int stripe) { (*static_cast<const Body*>(b))(stripe); }, &body);
    }

private:
    using Call = void (*)(const void* body, int stripe);
    struct Loop {
        Call call;
        const void* body;
        int stripes;
        int claimed = 0;     // stripes handed out
        int unfinished = 0;  // stripes handed out and not yet returned
        std::exception_ptr error;
        std::condition_variable finished;
    };

    void run_stripes(int stripes, Call call, const void* body);
    // Under the lock: the loop's next stripe, dropping the loop from the queue once all are out.
    int claim(Loop& loop);
    // Runs one stripe without the lock, then accounts for it under the lock again.
    void execute(std::unique_lock<std::mutex>& lock, Loop& loop, int stripe);
    void work();
    void stop();  // wakes and joins the workers

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Loop*> pending_;  // loops with stripes left to hand out, oldest first
    int idle_ = 0;               // workers waiting on wake_
    bool stopping_ = false;
    const pid_t owner_ = getpid();  // a forked child has the pool's memory but none of its workers
    std::vector<std::thread> workers_;
};

}  // namespace tqcv_emu
