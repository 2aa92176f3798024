/*
 * Tests the logging helpers: level names and setting, the print flag kept in the
 * KOVA_PRINT_VIP_TIMES environment variable, the timing line written to stdout, the version
 * string, the microsecond clock and the listing of environment variables by prefix. Several tests
 * change process-wide state and reset it at their end.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <regex>

#include "kova/log.h"

namespace {

TEST(Log, LevelNames) {
    const char* names[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
    // Levels 0 through 6 map to the names in order; 7 falls outside and is named unknown.
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(kova::level_to_string(static_cast<kova::LogLevel>(i)), names[i]);
    EXPECT_EQ(kova::level_to_string(static_cast<kova::LogLevel>(7)), "unknown");
}

TEST(Log, UnknownLevelIsRefusedAndKeepsLevel) {
    ASSERT_EQ(kova::set_loglevel(kova::WARN), 0);
    // Out-of-range levels on either side return -1 and leave spdlog at warn.
    EXPECT_EQ(kova::set_loglevel(static_cast<kova::LogLevel>(7)), -1);
    EXPECT_EQ(kova::set_loglevel(static_cast<kova::LogLevel>(-1)), -1);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
    // Put the level back at INFO so later tests do not inherit warn.
    kova::set_loglevel(kova::INFO);
}

TEST(Log, PrintFlagIsExactlyOne) {
    // Only the exact string 1 turns printing on: a trailing space, 10, true, 0 and 11 all read as
    // off.
    for (const char* value : {"1 ", "10", "true", "0", "11"}) {
        setenv("KOVA_PRINT_VIP_TIMES", value, 1);
        EXPECT_FALSE(kova::get_print_flag()) << value;
    }
    unsetenv("KOVA_PRINT_VIP_TIMES");
    EXPECT_FALSE(kova::get_print_flag());
    ASSERT_EQ(kova::set_print_flag(true), 0);
    EXPECT_TRUE(kova::get_print_flag());
    // set_print_flag writes the variable itself, so turning the flag off leaves it set to 0
    // instead of unset.
    ASSERT_EQ(kova::set_print_flag(false), 0);
    ASSERT_NE(std::getenv("KOVA_PRINT_VIP_TIMES"), nullptr);
    EXPECT_STREQ(std::getenv("KOVA_PRINT_VIP_TIMES"), "0");
}

TEST(Log, TimingLineFormatAndSwitch) {
    kova::set_print_flag(true);
    testing::internal::CaptureStdout();
    kova::print_time_use("sync_s2d", "tq_memcpy_s2d", kova::get_current_time_us());
    const std::string on = testing::internal::GetCapturedStdout();
    // The line is Function[caller]-[callee] time use: followed by the elapsed time with four
    // decimals, then ms, a space and the newline.
    EXPECT_TRUE(std::regex_match(on, std::regex(R"(Function\[sync_s2d\]-\[tq_memcpy_s2d\] time use: \d+\.\d{4} ms \n)")))
        << on;
    kova::set_print_flag(false);
    testing::internal::CaptureStdout();
    // With the flag off the same call prints nothing.
    kova::print_time_use("sync_s2d", "tq_memcpy_s2d", kova::get_current_time_us());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Log, VersionForm) {
    char buf[64] = {};
    kova::get_kova_version(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(master\(\d{8}_\d{6}\))"))) << buf;
}

TEST(Log, ClockIsMicroseconds) {
    const double a = kova::get_current_time_us();
    EXPECT_GT(a, 1.6e15);  // after 2020
    // A second reading must not be earlier than the first.
    EXPECT_GE(kova::get_current_time_us(), a);
}

TEST(Log, EnvVarsReportedOnlyForPrefix) {
    // Only names that start with the prefix are listed: one with an empty value still prints with
    // nothing after value:, while a name that only contains the prefix further in is left out.
    setenv("KOVA_DECODER_rtsp_transport", "tcp=x", 1);
    setenv("KOVA_DECODER_", "", 1);
    setenv("X_KOVA_DECODER_secret", "hidden", 1);
    testing::internal::CaptureStdout();
    kova::printEnvVarsWithPrefix("KOVA_DECODER_");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("find envVar, name: KOVA_DECODER_rtsp_transport, value: tcp=x"), std::string::npos) << out;
    EXPECT_NE(out.find("find envVar, name: KOVA_DECODER_, value: \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    unsetenv("KOVA_DECODER_rtsp_transport");
    unsetenv("KOVA_DECODER_");
    unsetenv("X_KOVA_DECODER_secret");
}

}  // namespace
