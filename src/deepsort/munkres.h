#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deepsort/matrix.h"

// Minimum-cost assignment (the Hungarian method in its shortest-augmenting-path form, cubic in the
// matrix size). Each row of the smaller side is added in turn along a shortest path of reduced costs;
// among equally distant columns a free one, then the lowest index, is taken, so an all-equal matrix
// pairs i with i and equal input gives equal output. +infinity entries count as the largest finite
// entry + 1; NaN is refused.
template <typename T>
class Munkres {
public:
    // In place: m(r, c) = 0 where row r takes column c, -1 elsewhere; min(rows, columns) pairs.
    void solve(Matrix<T>& m) {
        const std::size_t rows = m.rows();
        const std::size_t columns = m.columns();
        // The smaller side is assigned completely; a tall matrix is solved transposed.
        const bool transposed = rows > columns;
        k_ = transposed ? columns : rows;
        n_ = transposed ? rows : columns;
        cost_.resize(k_ * n_);
        const double replacement = infinity_replacement(m);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < columns; ++c) {
                const double v = static_cast<double>(m(r, c));
                cost_[transposed ? c * n_ + r : r * n_ + c] = std::isinf(v) && v > 0 ? replacement : v;
            }
        assign();
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < columns; ++c) m(r, c) = T(-1);
        for (std::size_t i = 0; i < k_; ++i) {
            const std::size_t j = static_cast<std::size_t>(column_of_row_[i]);
            if (transposed)
                m(j, i) = T(0);
            else
                m(i, j) = T(0);
        }
    }

    // +infinity entries become the largest other entry + 1 (0 when all are +infinity).
    static void replace_infinites(Matrix<T>& matrix) {
        if (!std::numeric_limits<T>::has_infinity) return;
        const T replacement = static_cast<T>(infinity_replacement(matrix));
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c)
                if (matrix(r, c) == std::numeric_limits<T>::infinity()) matrix(r, c) = replacement;
    }

    // Subtracts each column's (or row's) minimum when it is above 0.
    static void minimize_along_direction(Matrix<T>& matrix, bool by_columns) {
        const std::size_t outer = by_columns ? matrix.columns() : matrix.rows();
        const std::size_t inner = by_columns ? matrix.rows() : matrix.columns();
        auto at = [&](std::size_t o, std::size_t i) -> T& { return by_columns ? matrix(i, o) : matrix(o, i); };
        for (std::size_t o = 0; o < outer; ++o) {
            double min = at(o, 0);
            for (std::size_t i = 1; i < inner && min > 0; ++i)
                if (at(o, i) < min) min = at(o, i);
            if (min > 0)
                for (std::size_t i = 0; i < inner; ++i) at(o, i) = static_cast<T>(at(o, i) - min);
        }
    }

private:
    // The largest entry that is neither +infinity nor NaN, plus 1; 0 when there is none.
    static double infinity_replacement(const Matrix<T>& matrix) {
        bool found = false;
        double max = 0;
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c) {
                const double v = static_cast<double>(matrix(r, c));
                if ((std::isinf(v) && v > 0) || std::isnan(v)) continue;
                if (!found || max < v) max = v;
                found = true;
            }
        return found ? max + 1 : 0.0;
    }

    // Assigns every one of the k_ rows of cost_ (k_ x n_, k_ <= n_) to its own column.
    void assign() {
        const double inf = std::numeric_limits<double>::infinity();
        std::vector<double> row_potential(k_, 0.0), column_potential(n_, 0.0), distance(n_);
        std::vector<int> row_of_column(n_, -1), previous_row(n_), remaining(n_);
        std::vector<std::size_t> rows_seen;
        column_of_row_.assign(k_, -1);
        for (std::size_t start = 0; start < k_; ++start) {
            std::fill(distance.begin(), distance.end(), inf);
            // Columns not yet reached; the first `left` entries, in no particular order.
            for (std::size_t c = 0; c < n_; ++c) remaining[c] = static_cast<int>(c);
            std::size_t left = n_;
            rows_seen.clear();
            std::size_t row = start;
            double reached = 0;
            int sink = -1;
            while (sink < 0) {
                rows_seen.push_back(row);
                const double* cost = cost_.data() + row * n_;
                const double base = reached - row_potential[row];
                double lowest = inf;
                std::size_t pick = 0;
                for (std::size_t p = 0; p < left; ++p) {
                    const int c = remaining[p];
                    const double d = base + cost[c] - column_potential[c];
                    if (d < distance[c]) {
                        distance[c] = d;
                        previous_row[c] = static_cast<int>(row);
                    }
                    if (distance[c] < lowest || (distance[c] == lowest && preferred(c, remaining[pick], row_of_column))) {
                        lowest = distance[c];
                        pick = p;
                    }
                }
                if (!(lowest < inf)) throw std::invalid_argument("Munkres: the cost matrix holds NaN");
                const int next = remaining[pick];
                std::swap(remaining[pick], remaining[--left]);
                reached = lowest;
                if (row_of_column[next] < 0)
                    sink = next;
                else
                    row = static_cast<std::size_t>(row_of_column[next]);
            }
            // New potentials keep every reduced cost non-negative and the tree's edges at zero.
            row_potential[start] += reached;
            for (std::size_t r : rows_seen)
                if (r != start) row_potential[r] += reached - distance[column_of_row_[r]];
            for (std::size_t p = left; p < n_; ++p) column_potential[remaining[p]] -= reached - distance[remaining[p]];
            // Flip the path: each row on it takes the column it was reached through.
            for (int c = sink;;) {
                const int r = previous_row[c];
                row_of_column[c] = r;
                std::swap(column_of_row_[r], c);
                if (r == static_cast<int>(start)) break;
            }
        }
    }

    // Between two equally distant columns: a free one first, then the lower index.
    static bool preferred(int c, int other, const std::vector<int>& row_of_column) {
        const bool free = row_of_column[c] < 0, other_free = row_of_column[other] < 0;
        return free != other_free ? free : c < other;
    }

    std::size_t k_ = 0;
    std::size_t n_ = 0;
    std::vector<double> cost_;
    std::vector<int> column_of_row_;
};
