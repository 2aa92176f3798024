/*
 * A Pass held for a call's length raises the shared count under the mutex and lowers it when
 * destroyed, waking waiters. wait_idle blocks until the count is zero. Nothing stops new passes
 * after it returns.
 */
#pragma once

#include <condition_variable>
#include <mutex>

namespace kova::encoder {

// Counts calls in progress so that an owner can wait until none is left.
class CallGate {
public:
    class Pass {
    public:
        explicit Pass(CallGate& gate) : gate_(gate) {
            std::lock_guard<std::mutex> lock(gate_.mutex_);
            ++gate_.active_;
        }
        ~Pass() {
            {
                std::lock_guard<std::mutex> lock(gate_.mutex_);
                --gate_.active_;
            }
            // Notifying after unlocking lets a woken waiter take the mutex at once.
            gate_.idle_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        CallGate& gate_;
    };

    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

}  // namespace kova::encoder
