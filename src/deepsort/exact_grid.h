#pragma once

#include <cmath>
#include <cstdint>

// Costs as integers: multiples of 2^-53 of the largest magnitude. Where double arithmetic on the costs
// is exact (all of them multiples of one power of two, spanning at most 2^53 of its steps) these
// integers hold them exactly, and sums and differences of them never round, so a reduced cost is zero
// exactly when it is zero in real numbers. Finer detail is rounded to the nearest step.
class ExactGrid {
public:
    // For finite costs of magnitude at most `largest`.
    explicit ExactGrid(double largest);

    // A cost in grid steps.
    std::int64_t steps(double cost) const {
        // Scaling by a power of two is exact; only detail finer than a step needs rounding.
        const double scaled = scale_ != 0 ? cost * scale_ : std::ldexp(cost, exponent_);
        const auto whole = static_cast<std::int64_t>(scaled);
        return static_cast<double>(whole) == scaled ? whole : static_cast<std::int64_t>(std::nearbyint(scaled));
    }

private:
    int exponent_ = 0;  // a cost is cost * 2^exponent_ steps
    double scale_ = 1;  // 2^exponent_ where a double holds it, else 0
};
