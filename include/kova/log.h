#pragma once

#include <string>

#include "kova/export.h"

namespace kova {

// Values equal the logging library's levels.
enum LogLevel { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, CRITICAL = 5, OFF = 6 };

// "trace" ... "off", or "unknown" for a value outside the enumeration.
KOVA_API std::string level_to_string(LogLevel level);

// Sets the level of every logger, present and future; 0, or -1 for an unknown level.
KOVA_API int set_loglevel(LogLevel level);

// Set KOVA_PRINT_VIP_TIMES / KOVA_SAVE_IO_TENSORS to "1" or "0"; the setenv result.
KOVA_API int set_print_flag(bool print_flag);
KOVA_API int set_dump_io_flag(bool io_flag);

// True exactly when the variable's value is "1"; read at every call.
KOVA_API bool get_print_flag();
KOVA_API bool get_dump_io_flag();

// Wall-clock microseconds since the epoch.
KOVA_API double get_current_time_us();

// Writes "master(YYYYMMDD_HHMMSS)" of the build time; `buf` holds at least 24 bytes.
KOVA_API void get_kova_version(char* buf);

// Logs the environment entries whose name begins with `prefix`.
KOVA_API void printEnvVarsWithPrefix(const std::string& prefix);

// Prints the timing line for `step` of `function` begun at `start_us`, when timing lines are on.
KOVA_API void print_time_use(const char* function, const char* step, double start_us);

}  // namespace kova
