#pragma once

#include <exception>

#include <spdlog/spdlog.h>

#include "kova/status.h"

namespace kova::detail {

// A queue size checked at construction; throws KovaRuntimeError "invalid argument" below 1.
inline int checked_queue_size(int size) {
    if (size < 1) {
        SPDLOG_ERROR("a tracker queue size must be at least 1, got {}", size);
        throw KovaRuntimeError("invalid argument");
    }
    return size;
}

// Runs process(result) for one frame; a frame that throws is logged, leaves `result` empty
// and gives its exception, to be handed on with the result. Null when the frame succeeded.
template <typename Result, typename Process>
std::exception_ptr run_frame(Result& result, const char* tracker_name, Process&& process) {
    try {
        process(result);
        return nullptr;
    } catch (...) {
        SPDLOG_ERROR("{} tracker worker: a frame failed", tracker_name);
        result = Result{};
        return std::current_exception();
    }
}

}  // namespace kova::detail
