#include "worker_pool.h"

#include <algorithm>

namespace tqcv_emu {

namespace {

// Set while this thread runs a stripe of any loop: a loop it starts then runs on it alone, so that
// a stripe never waits for workers that may all be waiting for it.
thread_local bool inside_stripe = false;

}  // namespace

WorkerPool::WorkerPool(int threads) {
    try {
        for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        stop();  // the workers already started
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    const bool ours = getpid() == owner_;
    for (std::thread& worker : workers_) {
        if (!worker.joinable()) continue;
        if (ours) {
            worker.join();
        } else {
            worker.detach();  // a forked child's copy of a thread that runs only in its parent
        }
    }
    workers_.clear();
}

int WorkerPool::claim(Loop& loop) {
    const int stripe = loop.claimed++;
    ++loop.unfinished;
    if (loop.claimed == loop.stripes) pending_.erase(std::find(pending_.begin(), pending_.end(), &loop));
    return stripe;
}

void WorkerPool::execute(std::unique_lock<std::mutex>& lock, Loop& loop, int stripe) {
    std::exception_ptr error;
    inside_stripe = true;
    try {
        loop.call(loop.body, stripe);
    } catch (...) {
        error = std::current_exception();
    }
    inside_stripe = false;
    lock.lock();
    if (error && !loop.error) loop.error = error;
    // Signalled under the lock: the caller cannot leave, and end the loop's life, before this returns.
    if (--loop.unfinished == 0 && loop.claimed == loop.stripes) loop.finished.notify_one();
}

void WorkerPool::run_stripes(int stripes, Call call, const void* body) {
    if (stripes <= 1 || workers_.empty() || inside_stripe) {
        for (int stripe = 0; stripe < stripes; ++stripe) call(body, stripe);
        return;
    }
    Loop loop{call, body, stripes};
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.push_back(&loop);
    const bool helper = idle_ > 0;
    int stripe = claim(loop);
    lock.unlock();
    // One worker woken, outside the lock so that it does not wake only to wait for it; each worker
    // that finds stripes left wakes the next.
    if (helper) wake_.notify_one();
    for (;;) {
        execute(lock, loop, stripe);
        if (loop.claimed == loop.stripes) break;
        stripe = claim(loop);
        lock.unlock();
    }
    loop.finished.wait(lock, [&] { return loop.unfinished == 0; });
    lock.unlock();
    if (loop.error) std::rethrow_exception(loop.error);
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (stopping_) return;
            ++idle_;
            wake_.wait(lock);
            --idle_;
            continue;
        }
        Loop& loop = *pending_.front();
        const int stripe = claim(loop);
        const bool more = !pending_.empty() && idle_ > 0;
        lock.unlock();
        if (more) wake_.notify_one();
        execute(lock, loop, stripe);
    }
}

}  // namespace tqcv_emu
