/*
 * Picks the power-of-two scale that puts the largest cost just below 2^53 steps; zero keeps scale
 * 1.
 */
#include "deepsort/exact_grid.h"

#include <cstdlib>

ExactGrid::ExactGrid(double largest) {
    if (largest == 0) return;
    int highest;  // largest < 2^highest
    std::frexp(largest, &highest);
    exponent_ = 53 - highest;
    scale_ = std::abs(exponent_) < 1000 ? std::ldexp(1.0, exponent_) : 0.0;
}
