/*
 * StepwiseMunkres finds a minimum-cost assignment in place: it pads the cost matrix to square,
 * reduces rows and columns, then runs numbered steps as a state machine until the stars form a
 * full matching. The padded copy, the star and prime marks, the cover flags and the last primed
 * cell are members shared by the steps, valid only inside one solve call. The free function solve
 * copies a float cv::Mat into a double Matrix, runs the solver and reads the zero cells back as
 * row and column pairs.
 */
#pragma once

// Test-only oracle: the step-wise assignment solver (star, cover, prime, augment, adjust) exactly as the
// trackers used it before it was replaced by a faster one, kept unchanged apart from its name so that
// the production solver can be compared with it pair for pair.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <list>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "deepsort/matrix.h"

namespace stepwise_oracle {

template <typename T>
class StepwiseMunkres {
public:
    // In place: m(r, c) = 0 where row r takes column c, -1 elsewhere; min(rows, columns) pairs.
    void solve(Matrix<T>& m) {
        const std::size_t rows = m.rows();
        const std::size_t columns = m.columns();
        const std::size_t n = std::max(rows, columns);
        work = m;
        // Padding lets the square-matrix steps run; the resize after the loop cuts the padded rows
        // and columns away again.
        if (rows != columns) work.resize(n, n, work.mmax());
        marks = Matrix<int>(n, n);
        row_covered.assign(n, false);
        column_covered.assign(n, false);

        // Infinities are replaced first so that the reductions below subtract finite values.
        replace_infinites(work);
        // When rows outnumber or equal columns, columns are reduced first, then rows; otherwise
        // the order is reversed.
        minimize_along_direction(work, rows >= columns);
        minimize_along_direction(work, rows < columns);

        // Each step returns the next step number, and 0 ends the loop, which only step2 returns.
        int step = 1;
        while (step) {
            switch (step) {
                case 1: step = step1(); break;
                case 2: step = step2(); break;
                case 3: step = step3(); break;
                case 4: step = step4(); break;
                case 5: step = step5(); break;
            }
        }
        // A star becomes 0 and every other cell becomes −1; stars in padded rows or columns are
        // dropped by the resize.
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) work(r, c) = marks(r, c) == STAR ? T(0) : T(-1);
        work.resize(rows, columns);
        m = work;
    }

    // +infinity entries become the largest other entry + 1 (0 when all are +infinity).
    static void replace_infinites(Matrix<T>& matrix) {
        // Types without an infinity, such as int, are left untouched.
        if (!std::numeric_limits<T>::has_infinity) return;
        const T inf = std::numeric_limits<T>::infinity();
        bool found = false;
        double max = 0;
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c) {
                const T v = matrix(r, c);
                // NaN entries are left out of the maximum and are not replaced.
                if (v == inf || std::isnan(static_cast<double>(v))) continue;
                if (!found || max < v) max = v;
                found = true;
            }
        // For example, {1, inf, 3} becomes {1, 4, 3}.
        const T replacement = found ? static_cast<T>(max + 1) : T(0);
        for (std::size_t r = 0; r < matrix.rows(); ++r)
            for (std::size_t c = 0; c < matrix.columns(); ++c)
                if (matrix(r, c) == inf) matrix(r, c) = replacement;
    }

    // Subtracts each column's (or row's) minimum when it is above 0.
    static void minimize_along_direction(Matrix<T>& matrix, bool by_columns) {
        const std::size_t outer = by_columns ? matrix.columns() : matrix.rows();
        const std::size_t inner = by_columns ? matrix.rows() : matrix.columns();
        auto at = [&](std::size_t o, std::size_t i) -> T& { return by_columns ? matrix(i, o) : matrix(o, i); };
        for (std::size_t o = 0; o < outer; ++o) {
            double min = at(o, 0);
            // The scan stops once the minimum reaches 0 or below, and such lines are left
            // unchanged; {3,5,4} becomes {0,2,1}, while {2,−1,5} stays as it is.
            for (std::size_t i = 1; i < inner && min > 0; ++i)
                if (at(o, i) < min) min = at(o, i);
            if (min > 0)
                for (std::size_t i = 0; i < inner; ++i) at(o, i) = static_cast<T>(at(o, i) - min);
        }
    }

private:
    // Values stored in marks for each cell.
    static constexpr int NORMAL = 0;
    static constexpr int STAR = 1;
    static constexpr int PRIME = 2;

    std::size_t size() const { return work.rows(); }

    // In each row, stars the first zero whose column has no star in an earlier row, and at most
    // one zero per row.
    int step1() {
        const std::size_t n = size();
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                if (work(r, c) != 0) continue;
                bool starred_above = false;
                for (std::size_t nr = 0; nr < r; ++nr)
                    if (marks(nr, c) == STAR) {
                        starred_above = true;
                        break;
                    }
                if (!starred_above) {
                    marks(r, c) = STAR;
                    break;
                }
            }
        return 2;
    }

    // Covers every column holding a star; n stars form a complete matching and end the loop.
    int step2() {
        const std::size_t n = size();
        std::size_t covered = 0;
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c)
                if (marks(r, c) == STAR) {
                    column_covered[c] = true;
                    ++covered;
                }
        return covered >= n ? 0 : 3;
    }

    // Primes the first uncovered zero. If its row holds a star, the row is covered and the star's
    // column uncovered, and the search repeats; otherwise step4 builds a path from this prime.
    // With no uncovered zero left, step5 changes the values.
    int step3() {
        if (!find_uncovered_in_matrix(0, prime_row, prime_column)) return 5;
        marks(prime_row, prime_column) = PRIME;
        const std::size_t n = size();
        for (std::size_t c = 0; c < n; ++c)
            if (marks(prime_row, c) == STAR) {
                row_covered[prime_row] = true;
                column_covered[c] = false;
                return 3;
            }
        return 4;
    }

    // Follows an alternating path from the new prime, to the star in its column, then to the prime
    // in that star's row, and so on. Unstarring the path's stars and starring its primes adds one
    // star; all primes and covers are then cleared.
    int step4() {
        const std::size_t n = size();
        std::list<std::pair<std::size_t, std::size_t>> seq;
        seq.emplace_back(prime_row, prime_column);
        std::size_t row = 0;
        std::size_t col = prime_column;
        for (;;) {
            bool found = false;
            for (row = 0; row < n; ++row)
                if (marks(row, col) == STAR && !pair_in_list({row, col}, seq)) {
                    found = true;
                    break;
                }
            if (!found) break;
            seq.emplace_back(row, col);
            found = false;
            for (col = 0; col < n; ++col)
                if (marks(row, col) == PRIME && !pair_in_list({row, col}, seq)) {
                    found = true;
                    break;
                }
            if (!found) break;
            seq.emplace_back(row, col);
        }
        for (const auto& p : seq) {
            int& mark = marks(p.first, p.second);
            if (mark == STAR) mark = NORMAL;
            else if (mark == PRIME) mark = STAR;
        }
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c)
                if (marks(r, c) == PRIME) marks(r, c) = NORMAL;
        row_covered.assign(n, false);
        column_covered.assign(n, false);
        return 2;
    }

    int step5() {
        const std::size_t n = size();
        // h is the smallest nonzero uncovered value, and never more than 100000 because that is
        // its starting value.
        double h = 100000;
        for (std::size_t r = 0; r < n; ++r) {
            if (row_covered[r]) continue;
            for (std::size_t c = 0; c < n; ++c) {
                if (column_covered[c]) continue;
                const T v = work(r, c);
                if (v != 0 && v < h) h = v;
            }
        }
        // Adding h to covered rows and subtracting it from uncovered columns lowers uncovered
        // cells by h and raises doubly covered cells by h, which creates a new uncovered zero for
        // step3.
        for (std::size_t r = 0; r < n; ++r)
            if (row_covered[r])
                for (std::size_t c = 0; c < n; ++c) work(r, c) = static_cast<T>(work(r, c) + h);
        for (std::size_t c = 0; c < n; ++c)
            if (!column_covered[c])
                for (std::size_t r = 0; r < n; ++r) work(r, c) = static_cast<T>(work(r, c) - h);
        return 3;
    }

    // Scans in row-major order and returns the first match; when nothing is found, row is left at
    // n.
    bool find_uncovered_in_matrix(T value, std::size_t& row, std::size_t& column) const {
        const std::size_t n = size();
        for (row = 0; row < n; ++row) {
            if (row_covered[row]) continue;
            for (column = 0; column < n; ++column)
                if (!column_covered[column] && work(row, column) == value) return true;
        }
        return false;
    }

    // Keeps step4's path from visiting the same cell twice.
    static bool pair_in_list(const std::pair<std::size_t, std::size_t>& needle,
                             const std::list<std::pair<std::size_t, std::size_t>>& haystack) {
        for (const auto& p : haystack)
            if (p == needle) return true;
        return false;
    }

    // One mark per cell of the padded matrix.
    Matrix<int> marks;
    Matrix<T> work;
    std::vector<bool> row_covered;
    std::vector<bool> column_covered;
    // The cell step3 primed last, which step4 starts its path from.
    std::size_t prime_row = 0;
    std::size_t prime_column = 0;
};

// The solver's cv::Mat adapter as it stood: K x 2 CV_32F (row, column) pairs in ascending row order.
inline cv::Mat solve(const cv::Mat& cost) {
    const int rows = cost.rows;
    const int cols = cost.cols;
    Matrix<double> matrix(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) matrix(r, c) = cost.at<float>(r, c);
    StepwiseMunkres<double> solver;
    solver.solve(matrix);
    cv::Mat pairs(std::min(rows, cols), 2, CV_32F);
    int k = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (static_cast<int>(matrix(r, c)) == 0) {
                pairs.at<float>(k, 0) = static_cast<float>(r);
                pairs.at<float>(k, 1) = static_cast<float>(c);
                ++k;
            }
    return pairs;
}

}  // namespace stepwise_oracle
