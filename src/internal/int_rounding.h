#pragma once

#include <cmath>
#include <limits>

namespace kova::detail {

// Truncation toward zero into int that saturates at the int range and maps NaN to 0:
// a plain cast of such values is undefined behaviour.
inline int trunc_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace kova::detail
