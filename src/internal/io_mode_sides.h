#pragma once

#include "kova/io_mode.h"

namespace kova::detail {

// Whether a graph's inputs, or its outputs, keep host memory under `mode`.
constexpr bool host_inputs(IOMode mode) { return mode == SYSI || mode == SYSIO; }
constexpr bool host_outputs(IOMode mode) { return mode == SYSO || mode == SYSIO; }

}  // namespace kova::detail
