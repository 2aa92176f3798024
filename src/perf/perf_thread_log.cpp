/*
 * Builds each thread log line before locking, so only the stdout write is serialised and lines
 * from concurrent calls do not interleave.
 */
#include <mutex>
#include <string>

#include "internal/thread_line.h"
#include "kova/perf.h"

namespace kova {

std::mutex perf_print_flag_;

void PrintThreadLog_Perf(std::string file, int line, std::string message) {
    const std::string whole = detail::thread_line(file, line, message);
    std::lock_guard<std::mutex> lock(perf_print_flag_);
    detail::write_stdout(whole);
}

}  // namespace kova
