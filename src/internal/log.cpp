/*
 * Implements the logging switches. It maps LogLevel onto spdlog's levels and keeps two flags as
 * environment variables holding "1" or "0", through the locked environment helpers. It also
 * provides a wall-clock microsecond timer, a build-stamped version string, and timing lines
 * printed to stdout while the print flag is on.
 */
#include "kova/log.h"

#include <spdlog/spdlog.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/environment.h"
#include "internal/time_line.h"

namespace kova {

namespace {

// An unset variable, or any value other than exactly "1", reads as off.
bool env_is_one(const char* name) {
    std::string value;
    return detail::read_env(name, value) && value == "1";
}

}  // namespace

std::string level_to_string(LogLevel level) {
    switch (level) {
        case TRACE: return "trace";
        case DEBUG: return "debug";
        case INFO: return "info";
        case WARN: return "warn";
        case ERROR: return "error";
        case CRITICAL: return "critical";
        case OFF: return "off";
    }
    // Reached for a value outside the enum cases; set_loglevel treats this text as a rejection.
    return "unknown";
}

int set_loglevel(LogLevel level) {
    const std::string name = level_to_string(level);
    if (name == "unknown") {
        spdlog::error("set_loglevel() failed. The input loglevel is unknown!");
        return -1;
    }
    // Relies on LogLevel's numbering matching spdlog::level::level_enum.
    spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
    spdlog::info("set loglevel to {}", name);
    return 0;
}

int set_print_flag(bool print_flag) { return detail::write_env("KOVA_PRINT_VIP_TIMES", print_flag ? "1" : "0"); }

int set_dump_io_flag(bool io_flag) { return detail::write_env("KOVA_SAVE_IO_TENSORS", io_flag ? "1" : "0"); }

bool get_print_flag() { return env_is_one("KOVA_PRINT_VIP_TIMES"); }

bool get_dump_io_flag() { return env_is_one("KOVA_SAVE_IO_TENSORS"); }

double get_current_time_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Seconds times one million plus microseconds; for example, 2 s and 500 us give 2000500.
    return std::fma(static_cast<double>(tv.tv_sec), 1000000.0, static_cast<double>(tv.tv_usec));
}

void get_kova_version(char* buf) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month_name[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(__DATE__, "%3s %d %d", month_name, &day, &year);
    std::sscanf(__TIME__, "%d:%d:%d", &hour, &minute, &second);
    const char* found = std::strstr(kMonths, month_name);
    // strstr finds the three-letter name in the packed table; for example, offset 9 gives 9/3+1 =
    // 4. A name that is not found gives 0.
    const int month = found ? static_cast<int>(found - kMonths) / 3 + 1 : 0;
    // The caller's buf must hold 24 bytes; snprintf truncates anything longer.
    std::snprintf(buf, 24, "master(%d%02d%02d_%02d%02d%02d)", year, month, day, hour, minute, second);
}

void printEnvVarsWithPrefix(const std::string& prefix) {
    // Only the asked family is reported: other variables may hold secrets.
    for (const std::string& text : detail::env_entries(prefix)) {
        spdlog::debug("envVar: {}", text);
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        SPDLOG_INFO("find envVar, name: {}, value: {}", text.substr(0, eq), text.substr(eq + 1));
    }
}

void detail::write_time_line(const char* function, const char* step, double start_us) {
    const double end_us = get_current_time_us();
    // fabs keeps a backward clock step from printing a negative time. Dividing by 1000 turns
    // microseconds into milliseconds.
    std::printf("Function[%s]-[%s] time use: %.4f ms \n", function, step, std::fabs(end_us - start_us) / 1000.0);
    std::fflush(stdout);
}

void print_time_use(const char* function, const char* step, double start_us) {
    // The flag is read from the environment on each call, so set_print_flag takes effect at once.
    if (get_print_flag()) detail::write_time_line(function, step, start_us);
}

}  // namespace kova
