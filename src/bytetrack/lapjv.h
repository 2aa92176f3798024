#pragma once

#include <cstdint>

// Stands for an infinite cost; every cost passed to the solver must be below it.
constexpr double LARGE = 1000000;

// Dense square assignment: cost[i][j] for n >= 1 rows and columns. On 0, x[i] is the
// column of row i and y[j] the row of column j, with minimal total cost; -1 when
// working memory cannot be obtained (x and y then hold no assignment).
int lapjv_internal(uint32_t n, double** cost, int* x, int* y);
