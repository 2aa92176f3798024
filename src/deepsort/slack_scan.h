#pragma once

#include <cstddef>
#include <cstdint>

// Rows are tested in blocks of this many; a block is passed over when its least entry cannot qualify.
constexpr std::size_t kScanBlockRows = 16;

// The rows r of a column where column[r] - column_sub <= bound[r]: in the step-wise assignment, the
// few rows whose least uncovered cost or zeros a newly uncovered column can change. block_min[b] is the
// least column entry and block_bound[b] at least the largest bound among rows b * kScanBlockRows
// onwards. Writes the rows' indices in ascending order to `rows` (room for n) and returns how many.
std::size_t rows_within_bound(const std::int64_t* column, std::int64_t column_sub, const std::int64_t* bound,
                              const std::int64_t* block_min, const std::int64_t* block_bound, std::size_t n,
                              int* rows);
