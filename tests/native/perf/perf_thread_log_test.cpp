/*
 * Tests PrintThreadLog_Perf. It writes one line of the form "# File[file:line], Thread[id],
 * message" plus a newline to stdout. It takes perf_print_flag_ before writing, so its line never
 * appears while another thread holds that mutex.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "kova/perf.h"

namespace kova {
namespace {

// Formats a thread id with operator<<, the same text the log puts between the Thread[ ] brackets.
std::string id_text(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

TEST(PrintThreadLogPerf, WritesOneFlushedLineWithFileLineAndThread) {
    ::testing::internal::CaptureStdout();
    PrintThreadLog_Perf("perf.cpp", 42, "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "# File[perf.cpp:42], Thread[" + id_text(std::this_thread::get_id()) + "], hello\n");
}

// While someone holds perf_print_flag_, no line gets out.
TEST(PrintThreadLogPerf, WaitsForThePrintMutex) {
    ::testing::internal::CaptureStdout();
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(perf_print_flag_);
        // The writer starts while the lock is held, so its line can only come after "held".
        writer = std::thread([] { PrintThreadLog_Perf("f", 1, "from writer"); });
        std::fputs("held\n", stdout);
        // Flushes so "held" is in the captured output before the lock is released and the writer
        // may print.
        std::fflush(stdout);
    }
    // The id is read before join, because a joined std::thread reports the default id.
    const std::string writer_id = id_text(writer.get_id());
    writer.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "held\n# File[f:1], Thread[" + writer_id + "], from writer\n");
}

}  // namespace
}  // namespace kova
