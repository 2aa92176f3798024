/*
 * Formats the line before locking, then writes it under the mutex so worker lines never
 * interleave.
 */
#include "engine_multi/thread_trace.h"

#include "internal/thread_line.h"

namespace kova {

void ThreadTrace::line(const char* file, int line, const std::string& message) {
    const std::string whole = detail::thread_line(file, line, message);
    std::lock_guard<std::mutex> lock(print_mutex_);
    detail::write_stdout(whole);
}

}  // namespace kova
