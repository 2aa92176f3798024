#pragma once

#include <cstdint>
#include <vector>

#include "deepsort/matrix.h"

// The step-wise minimum-cost assignment (the Munkres form of the Hungarian method) of a square matrix
// of integer costs: reduce, star the first zeros, then cover, prime, augment and adjust until every
// row holds a star, taking zeros in the method's own order (the first uncovered zero row by row,
// column by column), so tied optima come out as the method gives them. The reduction subtracts each
// column's minimum, then each row's (each row's, then each column's when columns_first is false), where
// that minimum is above 0. Each stage keeps the least uncovered cost per row instead of adjusting the
// whole matrix, which makes the method cubic. Returns the column of each row.
// Throws std::overflow_error if the adjustments leave the range the costs can be held in.
std::vector<int> stepwise_assignment(Matrix<std::int64_t> costs, bool columns_first);
