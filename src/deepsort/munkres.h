#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deepsort/exact_grid.h"
#include "deepsort/matrix.h"
#include "deepsort/stepwise_assignment.h"

// Minimum-cost assignment by the Munkres (Hungarian) method. A rectangular matrix is padded to a square
// with its largest entry; +infinity entries count as the largest finite entry + 1. The method runs in
// exact arithmetic on the costs (see exact_grid.h) with its fixed order of choosing zeros, so tied optima
// come out as the step-wise method gives them and equal input gives equal output.
// NaN and -infinity are refused with std::invalid_argument.
template <typename T>
class Munkres {
public:
    // In place: m(r, c) = 0 where row r takes column c, -1 elsewhere; min(rows, columns) pairs.
    void solve(Matrix<T>& m) {
        const std::vector<int> taken = columns_of_rows(m);
        for (std::size_t r = 0; r < m.rows(); ++r)
            for (std::size_t c = 0; c < m.columns(); ++c) m(r, c) = taken[r] == static_cast<int>(c) ? T(0) : T(-1);
    }

    // The column each row of m takes, -1 for the rows left over when m has more rows than columns.
    static std::vector<int> columns_of_rows(const Matrix<T>& m) {
        const std::size_t rows = m.rows();
        const std::size_t columns = m.columns();
        if (rows == 0 || columns == 0) return std::vector<int>(rows, -1);
        const FiniteRange range = finite_range(m);
        if (range.refused) throw std::invalid_argument("Munkres: the cost matrix holds NaN or -infinity");
        const T replacement = range.replacement();
        // Padding takes the largest entry; +infinity, if there is one, is replaced like the others.
        const T padding = range.plus_infinity ? replacement : static_cast<T>(range.high);
        const ExactGrid grid(std::max({std::fabs(range.low), std::fabs(range.high),
                                       range.plus_infinity ? std::fabs(static_cast<double>(replacement)) : 0.0}));
        const std::size_t n = std::max(rows, columns);
        Matrix<std::int64_t> square(n, n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                const T v = r < rows && c < columns ? m(r, c) : padding;
                square(r, c) = grid.steps(static_cast<double>(is_plus_infinity(v) ? replacement : v));
            }
        std::vector<int> taken = stepwise_assignment(std::move(square), rows >= columns);
        taken.resize(rows);
        for (int& c : taken)
            if (c >= static_cast<int>(columns)) c = -1;
        return taken;
    }

    // +infinity entries become the largest other entry + 1 (0 when all are +infinity).
    static void replace_infinites(Matrix<T>& matrix) {
        const T replacement = finite_range(matrix).replacement();
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c)
                if (is_plus_infinity(matrix(r, c))) matrix(r, c) = replacement;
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
    static bool is_plus_infinity(T v) {
        return std::numeric_limits<T>::has_infinity && v == std::numeric_limits<T>::infinity();
    }

    // The entries other than +infinity and NaN: their least and largest, and whether NaN or -infinity (which
    // the method cannot solve) is among the entries.
    struct FiniteRange {
        bool found = false;
        double low = 0;
        double high = 0;
        bool plus_infinity = false;
        bool refused = false;

        // What +infinity counts as: the largest other entry + 1, 0 when there is none.
        T replacement() const { return found ? static_cast<T>(high + 1) : T(0); }
    };

    static FiniteRange finite_range(const Matrix<T>& matrix) {
        FiniteRange range;
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c) {
                const T v = matrix(r, c);
                const double d = static_cast<double>(v);
                if (is_plus_infinity(v)) {
                    range.plus_infinity = true;
                } else if (std::isnan(d)) {
                    range.refused = true;
                } else {
                    range.refused = range.refused || std::isinf(d);
                    range.low = range.found ? std::min(range.low, d) : d;
                    range.high = range.found ? std::max(range.high, d) : d;
                    range.found = true;
                }
            }
        return range;
    }
};
