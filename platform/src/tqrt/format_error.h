#pragma once

#include <stdexcept>

namespace tqrt {

// A tqmodel block the runtime refuses; the text names the first problem found.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tqrt
