#include "engine_multi/thread_trace.h"

#include <cstdio>
#include <sstream>
#include <thread>

namespace kova {

void ThreadTrace::line(const char* file, int line, const std::string& message) {
    std::ostringstream text;
    text << "# File[" << file << ":" << line << "], " << "Thread[" << std::this_thread::get_id() << "], " << message
         << "\n";
    // One write per line, so log lines of other threads never land inside it.
    const std::string whole = text.str();
    std::lock_guard<std::mutex> lock(print_mutex_);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kova
