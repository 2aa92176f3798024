#pragma once

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kova::detail {

// Throws the exception class that `code` maps to (code / 1000, as check_return_status
// chooses it) with `message` followed by the code, for failures that carry a status
// code but must not end the process.
[[noreturn]] void throw_status_error(int code, const std::string& message);

// Throws the exception class that `code` maps to with `text` as it stands.
[[noreturn]] void throw_status_class(int code, const std::string& text);

}  // namespace kova::detail

// Logs the formatted message at error level (with the caller's source location) and
// throws it through throw_status_error.
#define KOVA_FAIL_STATUS(code, ...)                                   \
    do {                                                              \
        const std::string kova_fail_message_ = fmt::format(__VA_ARGS__); \
        SPDLOG_ERROR("{}", kova_fail_message_);                       \
        ::kova::detail::throw_status_error((code), kova_fail_message_); \
    } while (0)
