/*
 * Reads the emulated TPU's compute thread count from the environment; unset or empty text gives 1
 * silently, and malformed or out-of-range text gives 1 with a warning.
 */
#include "settings.h"

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

namespace tqrt {

int compute_threads() {
    constexpr int kDefault = 1;
    const char* text = std::getenv("TQEMU_TPU_THREADS");
    if (!text || !*text) return kDefault;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // A non-NUL end rejects trailing text, so "4x" falls back to 1, as do "0" and "300".
    if (*end != '\0' || value < 1 || value > 256) {
        SPDLOG_WARN("TQEMU_TPU_THREADS={} is not a thread count in [1, 256]; using {}", text, kDefault);
        return kDefault;
    }
    return static_cast<int>(value);
}

}  // namespace tqrt
