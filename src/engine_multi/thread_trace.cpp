#include "engine_multi/thread_trace.h"

#include <iostream>
#include <thread>

namespace kova {

void ThreadTrace::line(const char* file, int line, const std::string& message) {
    std::lock_guard<std::mutex> lock(print_mutex_);
    std::cout << "# File[" << file << ":" << line << "], " << "Thread[" << std::this_thread::get_id() << "], "
              << message << std::endl;
}

}  // namespace kova
