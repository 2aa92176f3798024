/*
 * Builds one log line tagged with the source location and the calling thread's id, and writes text
 * to standard output, flushing it at once.
 */
#include "internal/thread_line.h"

#include <cstdio>
#include <sstream>
#include <thread>

namespace kova::detail {

std::string thread_line(const std::string& file, int line, const std::string& message) {
    std::ostringstream text;
    text << "# File[" << file << ":" << line << "], " << "Thread[" << std::this_thread::get_id() << "], " << message
         << "\n";
    return text.str();
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kova::detail
