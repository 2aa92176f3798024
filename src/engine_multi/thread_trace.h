#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace kova {

// Trace lines of worker threads: "# File[file:line], Thread[id], message" on standard
// output, one whole line at a time, only while the owner's print flag is on.
class ThreadTrace {
public:
    explicit ThreadTrace(const std::atomic<bool>& enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void line(const char* file, int line, const std::string& message);

private:
    const std::atomic<bool>& enabled_;
    std::mutex print_mutex_;
};

}  // namespace kova

#define KOVA_THREAD_TRACE(trace, message)                          \
    do {                                                           \
        if ((trace).enabled()) (trace).line(__FILE__, __LINE__, (message)); \
    } while (0)
