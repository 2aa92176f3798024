#include "settings.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

namespace tqrt {

int compute_threads() {
    constexpr int kDefault = 1;
    const char* text = std::getenv("TQEMU_TPU_THREADS");
    if (!text || !*text) return kDefault;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 256) {
        SPDLOG_WARN("TQEMU_TPU_THREADS={} is not a thread count in [1, 256]; using {}", text, kDefault);
        return kDefault;
    }
    return static_cast<int>(value);
}

void apply_compute_threads() {
    static std::once_flag once;
    std::call_once(once, [] { cv::setNumThreads(compute_threads()); });
}

}  // namespace tqrt
