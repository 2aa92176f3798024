// First extreme element of a tensor's host data.
#include "cvwrapper/argmax.h"

#include <cstdint>
#include <functional>

#include <spdlog/spdlog.h>

#include "kova/status.h"

namespace kova {

namespace {

// The first element that no later one beats strictly; a NaN compares false, so it never wins
// against the current best (and one at index 0 is never replaced).
template <typename T, typename Beats>
int first_extreme(const void* data, int64_t count, Beats beats) {
    const T* values = static_cast<const T*>(data);
    int64_t best = 0;
    for (int64_t i = 1; i < count; ++i) {
        if (beats(values[i], values[best])) best = i;
    }
    return static_cast<int>(best);
}

template <template <typename> class Beats>
int extreme(Tensor& tensor) {
    const void* data = tensor.sys_data();
    if (data == nullptr) {
        SPDLOG_ERROR("argsort: Data is not on the system!");
        throw MemoryError("Data is not on the system!");
    }
    int64_t count = 1;
    for (int d : tensor.shape()) count *= d < 0 ? 0 : d;
    switch (tensor.dtype()) {
        case TQ_FLOAT32: return first_extreme<float>(data, count, Beats<float>());
        case TQ_INT8: return first_extreme<int8_t>(data, count, Beats<int8_t>());
        case TQ_UINT8: return first_extreme<uint8_t>(data, count, Beats<uint8_t>());
        case TQ_INT32: return first_extreme<int32_t>(data, count, Beats<int32_t>());
        default:
            SPDLOG_ERROR("argsort: Data Type not support!");
            throw NotSupport("Data Type not support!");
    }
}

}  // namespace

int argmax(Tensor& tensor) { return extreme<std::greater>(tensor); }

int argmin(Tensor& tensor) { return extreme<std::less>(tensor); }

}  // namespace kova
