/*
 * Checks two assignment solvers against fixed expectations and against an exhaustive search.
 * HungarianOper::Solve takes a float matrix of any shape and returns one (row, column) row per
 * pair. lapjv_internal takes a square matrix as double row pointers and fills row-to-column and
 * column-to-row arrays. Small hand-built matrices pin down ties, infinities and refusals, while
 * random matrices, some with forced ties, must reach the least total found by trying every
 * permutation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "bytetrack/lapjv.h"
#include "deepsort/hungarianoper.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Reads the solver's float output row by row as (row, column) pairs.
Pairs solve_hungarian(const cv::Mat& cost) {
    const cv::Mat out = HungarianOper::Solve(cost);
    Pairs pairs;
    for (int k = 0; k < out.rows; ++k) pairs.emplace_back(int(out.at<float>(k, 0)), int(out.at<float>(k, 1)));
    return pairs;
}

// Least total cost over all ways to pair min(rows, cols) rows with distinct columns.
double brute_force(const std::vector<std::vector<double>>& c) {
    // Requires at least one row. It permutes the indices of the larger side and pairs the first
    // small of them with the smaller side; for a tall matrix c[perm[i]][i] reads row perm[i],
    // column i. Trying all large! orders, up to 7! = 5040 here, repeats totals that share a prefix
    // but stays cheap.
    const int rows = int(c.size()), cols = int(c[0].size());
    const bool transpose = rows > cols;
    const int small = std::min(rows, cols), large = std::max(rows, cols);
    std::vector<int> perm(large);
    std::iota(perm.begin(), perm.end(), 0);
    double best = INFINITY;
    do {
        double total = 0;
        for (int i = 0; i < small; ++i) total += transpose ? c[perm[i]][i] : c[i][perm[i]];
        best = std::min(best, total);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

TEST(Hungarian, SmallCases) {
    // A single cell is paired even when its cost is infinite, and uniform matrices, whether finite
    // or infinite, give the diagonal.
    EXPECT_EQ(solve_hungarian((cv::Mat_<float>(1, 1) << 42)), (Pairs{{0, 0}}));
    EXPECT_EQ(solve_hungarian((cv::Mat_<float>(1, 1) << INFINITY)), (Pairs{{0, 0}}));
    EXPECT_EQ(solve_hungarian(cv::Mat(3, 3, CV_32F, cv::Scalar(2))), (Pairs{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(solve_hungarian(cv::Mat(2, 2, CV_32F, cv::Scalar(INFINITY))), (Pairs{{0, 0}, {1, 1}}));
    // Infinities become 3; reductions leave zeros at (0, 1) and (1, 0).
    EXPECT_EQ(solve_hungarian((cv::Mat_<float>(2, 2) << INFINITY, INFINITY, 1, 2)), (Pairs{{0, 1}, {1, 0}}));
}

TEST(Hungarian, RectangularAndInputUntouched) {
    // The best total is 1 + 2 = 3, via (0, 1) and (1, 0); the transposed 3 × 2 matrix has the same
    // optimum at the same indices, now read as its own rows and columns.
    const cv::Mat wide = (cv::Mat_<float>(2, 3) << 5, 1, 9, 2, 8, 7);
    const cv::Mat copy = wide.clone();
    EXPECT_EQ(solve_hungarian(wide), (Pairs{{0, 1}, {1, 0}}));
    // The solver must not write into its input: the original still equals its clone.
    EXPECT_EQ(cv::norm(wide - copy, cv::NORM_INF), 0);
    EXPECT_EQ(solve_hungarian(wide.t()), (Pairs{{0, 1}, {1, 0}}));
}

TEST(Hungarian, RefusesWhatItCannotSolve) {
    // An empty matrix, a NaN cost and a double-precision matrix are each refused with
    // std::invalid_argument.
    EXPECT_THROW(HungarianOper::Solve(cv::Mat(0, 3, CV_32F)), std::invalid_argument);
    EXPECT_THROW(HungarianOper::Solve((cv::Mat_<float>(1, 2) << NAN, 1)), std::invalid_argument);
    EXPECT_THROW(HungarianOper::Solve((cv::Mat_<double>(1, 1) << 1)), std::invalid_argument);
}

TEST(Hungarian, OptimalOnRandomMatrices) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> size(1, 6);
    std::uniform_real_distribution<float> value(0, 1);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = size(rng), cols = size(rng);
        cv::Mat cost(rows, cols, CV_32F);
        std::vector<std::vector<double>> c(rows, std::vector<double>(cols));
        // Chained assignment stores the same float value in both, so the brute force sees exactly
        // what the solver sees. Every third trial, where trial % 3 is 0, uses only 0, 1 and 2 to
        // force ties.
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) c[i][j] = cost.at<float>(i, j) = trial % 3 ? value(rng) : float(int(value(rng) * 3));
        const Pairs pairs = solve_hungarian(cost);
        ASSERT_EQ(int(pairs.size()), std::min(rows, cols));
        std::vector<int> used_rows, used_cols;
        double total = 0;
        for (auto [r, col] : pairs) {
            used_rows.push_back(r);
            used_cols.push_back(col);
            total += c[r][col];
        }
        // Rows come out strictly ascending and columns distinct, and the total matches the
        // brute-force optimum.
        EXPECT_TRUE(std::is_sorted(used_rows.begin(), used_rows.end()));
        EXPECT_EQ(std::unique(used_rows.begin(), used_rows.end()), used_rows.end());
        std::sort(used_cols.begin(), used_cols.end());
        EXPECT_EQ(std::unique(used_cols.begin(), used_cols.end()), used_cols.end());
        EXPECT_NEAR(total, brute_force(c), 1e-9) << "trial " << trial;
    }
}

// Costs spanning more than double precision holds exactly are compared on a grid of 2^-53 of the largest:
// the assignment is still complete and optimal up to that rounding.
TEST(Hungarian, OptimalUpToRoundingOnCostsOfEveryScale) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> size(1, 6), pick(0, 4);
    const float values[] = {0.0f, 1e-30f, 0.5f, 3.0f, 1e20f};
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = size(rng), cols = size(rng);
        cv::Mat cost(rows, cols, CV_32F);
        std::vector<std::vector<double>> c(rows, std::vector<double>(cols));
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) c[i][j] = cost.at<float>(i, j) = values[pick(rng)];
        const Pairs pairs = solve_hungarian(cost);
        ASSERT_EQ(int(pairs.size()), std::min(rows, cols));
        std::vector<int> used_cols;
        double total = 0;
        for (auto [r, col] : pairs) {
            used_cols.push_back(col);
            total += c[r][col];
        }
        std::sort(used_cols.begin(), used_cols.end());
        EXPECT_EQ(std::unique(used_cols.begin(), used_cols.end()), used_cols.end());
        // The tolerance is 1e20 × 2^-50, about 8.9e4, which is eight steps of 2^-53 of the largest
        // value.
        EXPECT_NEAR(total, brute_force(c), 1e20 * 0x1p-50) << "trial " << trial;
    }
}

// x maps each row to its column and y maps each column to its row; status is the return value of
// lapjv_internal, 0 on success.
struct LapResult {
    int status;
    std::vector<int> x, y;
};

LapResult solve_lapjv(std::vector<std::vector<double>> c) {
    // c is taken by value, and rows points into that copy, which lives until the call returns.
    const int n = int(c.size());
    std::vector<double*> rows;
    for (auto& r : c) rows.push_back(r.data());
    LapResult out{0, std::vector<int>(n), std::vector<int>(n)};
    out.status = lapjv_internal(n, rows.data(), out.x.data(), out.y.data());
    return out;
}

TEST(Lapjv, TieRules) {
    auto one = solve_lapjv({{7}});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.x, std::vector<int>{0});
    // All-zero ties do not give the identity: the 2 × 2 case swaps, and the 3 × 3 case gives x =
    // {2, 0, 1} with y its inverse.
    auto zero2 = solve_lapjv({{0, 0}, {0, 0}});
    EXPECT_EQ(zero2.x, (std::vector<int>{1, 0}));
    EXPECT_EQ(zero2.y, (std::vector<int>{1, 0}));
    auto zero3 = solve_lapjv({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_EQ(zero3.x, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(zero3.y, (std::vector<int>{1, 2, 0}));
    auto diag = solve_lapjv({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}});
    EXPECT_EQ(diag.x, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(diag.y, (std::vector<int>{0, 1, 2}));
}

TEST(Lapjv, LimitShapeOfOneTrackAndOneDetection) {
    // The identity costs c + 0 and the swap costs 0.4 + 0.4 = 0.8; at exactly c = 0.8 the identity
    // is kept, and any c above it, even 0.8000001, swaps.
    for (double c : {0.0, 0.5, 0.8}) EXPECT_EQ(solve_lapjv({{c, 0.4}, {0.4, 0}}).x, (std::vector<int>{0, 1})) << c;
    for (double c : {0.8000001, 0.9, 5.0}) EXPECT_EQ(solve_lapjv({{c, 0.4}, {0.4, 0}}).x, (std::vector<int>{1, 0})) << c;
}

TEST(Lapjv, OptimalOnRandomMatrices) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> size(1, 7);
    std::uniform_real_distribution<double> value(0, 1);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = size(rng);
        std::vector<std::vector<double>> c(n, std::vector<double>(n));
        for (auto& r : c)
            for (auto& v : r) v = trial % 4 ? value(rng) : std::floor(value(rng) * 3);  // ties in every fourth
        const LapResult res = solve_lapjv(c);
        ASSERT_EQ(res.status, 0);
        double total = 0;
        for (int i = 0; i < n; ++i) {
            // Every row gets a column, y inverts x, and the total is optimal.
            ASSERT_GE(res.x[i], 0);
            EXPECT_EQ(res.y[res.x[i]], i);
            total += c[i][res.x[i]];
        }
        EXPECT_NEAR(total, brute_force(c), 1e-9) << "trial " << trial;
    }
}

}  // namespace
