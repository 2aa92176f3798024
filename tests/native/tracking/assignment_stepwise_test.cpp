// The assignment solver against the step-wise solver it replaced, on matrices full of tied optima:
// the pairs must be the same, not merely as cheap.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deepsort/box_iou.h"
#include "deepsort/hungarianoper.h"
#include "tracking/stepwise_oracle.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Turns each row of a solver's output into a (row, column) pair, keeping its order, so two solvers
// agree only if they list the same pairs in the same sequence.
Pairs to_pairs(const cv::Mat& solved) {
    Pairs pairs;
    for (int k = 0; k < solved.rows; ++k)
        pairs.emplace_back(static_cast<int>(solved.at<float>(k, 0)), static_cast<int>(solved.at<float>(k, 1)));
    return pairs;
}

// Calls draw once per cell in row-major order; that order fixes which random value lands in which
// cell for a given seed.
template <typename Draw>
cv::Mat fill(int rows, int cols, Draw&& draw) {
    cv::Mat cost(rows, cols, CV_32F);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) cost.at<float>(r, c) = draw();
    return cost;
}

// Picks a uniformly random entry; a value listed twice, such as 0.3 below, is drawn twice as
// often, which makes ties more common.
template <std::size_t N>
float pick(std::mt19937& rng, const float (&values)[N]) {
    return values[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// 1 - IoU of boxes on a coarse grid, as the trackers compute it: many equal overlaps, and 1.0 wherever
// boxes do not meet. With a limit, entries above it become the limit + 1e-5, as the matchers do.
cv::Mat grid_overlap(int rows, int cols, std::mt19937& rng, float limit) {
    std::uniform_int_distribution<int> cell(0, 7), size(1, 3);
    // Each box is four floats: x and y on a 10-pixel grid from 0 to 70, width and height 10, 20 or
    // 30.
    auto boxes = [&](int n) {
        std::vector<float> out;
        for (int i = 0; i < n; ++i)
            out.insert(out.end(), {10.0f * cell(rng), 10.0f * cell(rng), 10.0f * size(rng), 10.0f * size(rng)});
        return out;
    };
    const std::vector<float> tracks = boxes(rows), detections = boxes(cols);
    cv::Mat cost(rows, cols, CV_32F);
    // iou_cost_row fills row r with the costs of track r against every detection.
    for (int r = 0; r < rows; ++r) iou_cost_row(&tracks[4 * r], detections.data(), cols, cost.ptr<float>(r));
    // A limit of 0 leaves the matrix ungated. The sum is taken in double and rounded once to
    // float, so a limit of 0.7f gives the float nearest 0.7f + 1e-5.
    if (limit > 0) {
        const float rejected = static_cast<float>(static_cast<double>(limit) + 1e-5);
        for (auto it = cost.begin<float>(); it != cost.end<float>(); ++it)
            if (*it > limit) *it = rejected;
    }
    return cost;
}

// The seed in SamePairs multiplies the value of the enumerator, so reordering these enumerators
// changes the matrices of every case.
enum class Kind { few_values, small_integers, grid_overlap, gated_overlap, mostly_one, with_infinity, negative,
                  above_adjust_step, distinct };

cv::Mat draw_matrix(Kind kind, int rows, int cols, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0, 1);
    switch (kind) {
        case Kind::few_values: {
            static const float values[] = {0.1f, 0.3f, 0.3f, 0.7f, 1.0f};
            return fill(rows, cols, [&] { return pick(rng, values); });
        }
        case Kind::small_integers: {
            static const float values[] = {0, 1, 2, 3};
            return fill(rows, cols, [&] { return pick(rng, values); });
        }
        case Kind::grid_overlap: return grid_overlap(rows, cols, rng, 0);
        case Kind::gated_overlap: return grid_overlap(rows, cols, rng, 0.7f);
        case Kind::mostly_one: {
            static const float values[] = {0.2f, 0.5f, 0.5f, 0.9f};
            // About 80% of cells are 1.0, and the rest are drawn from the table.
            return fill(rows, cols, [&] { return unit(rng) < 0.8f ? 1.0f : pick(rng, values); });
        }
        case Kind::with_infinity: {
            // Infinity fills two of the five table slots, so roughly 40% of cells are infinite.
            static const float values[] = {0.25f, 0.5f, 1.0f, INFINITY, INFINITY};
            return fill(rows, cols, [&] { return pick(rng, values); });
        }
        case Kind::negative: {
            static const float values[] = {-1.0f, -1.19e-7f, 0.0f, 0.0f, 0.5f, 1.0f};
            return fill(rows, cols, [&] { return pick(rng, values); });
        }
        case Kind::above_adjust_step: {  // adjustments larger than the step-wise solver's largest single step
            static const float values[] = {0.0f, 150000.0f, 250000.0f, 1e6f};
            // About 15% of cells are forced to 0, and the table's own 0 adds a quarter of the
            // remainder.
            return fill(rows, cols, [&] { return unit(rng) < 0.15f ? 0.0f : pick(rng, values); });
        }
        // Uniform values make ties unlikely, so here the pairs must agree on plain optima.
        case Kind::distinct: return fill(rows, cols, [&] { return unit(rng); });
    }
    // Reached only for a value outside the enumerators, and yields an empty matrix.
    return {};
}

// tall keeps rows ≥ cols and wide keeps rows ≤ cols; SamePairs swaps the drawn sides to fit.
enum class Shape { square, tall, wide };

struct Case {
    Kind kind;
    Shape shape;
    const char* name;
};

class SameAsStepwise : public testing::TestWithParam<Case> {};

TEST_P(SameAsStepwise, SamePairs) {
    const Case& c = GetParam();
    // The seed is kind × 31 + shape: gated_overlap (3) with wide (2) gives 95, and because shape
    // stays below 3 no two cases share a seed.
    std::mt19937 rng(static_cast<unsigned>(c.kind) * 31 + static_cast<unsigned>(c.shape));
    // Each trial draws both sides from 1 to 60; square then copies rows into cols.
    std::uniform_int_distribution<int> side(1, 60);
    for (int trial = 0; trial < 200; ++trial) {
        int rows = side(rng), cols = side(rng);
        if (c.shape == Shape::square) cols = rows;
        if ((c.shape == Shape::tall && rows < cols) || (c.shape == Shape::wide && rows > cols)) std::swap(rows, cols);
        const cv::Mat cost = draw_matrix(c.kind, rows, cols, rng);
        // ASSERT ends the case at the first differing trial and prints its sizes and full matrix,
        // which together with the seed reproduce it.
        ASSERT_EQ(to_pairs(HungarianOper::Solve(cost)), to_pairs(stepwise_oracle::solve(cost)))
            << "trial " << trial << ", " << rows << " x " << cols << "\n" << cost;
    }
}

// Not every kind appears in every shape. Each name becomes the instance name, so names must stay
// unique and use only characters valid in test names.
const Case kCases[] = {
    {Kind::few_values, Shape::square, "few_values_square"},
    {Kind::few_values, Shape::tall, "few_values_tall"},
    {Kind::few_values, Shape::wide, "few_values_wide"},
    {Kind::small_integers, Shape::square, "small_integers_square"},
    {Kind::small_integers, Shape::tall, "small_integers_tall"},
    {Kind::small_integers, Shape::wide, "small_integers_wide"},
    {Kind::grid_overlap, Shape::tall, "grid_overlap_tall"},
    {Kind::grid_overlap, Shape::wide, "grid_overlap_wide"},
    {Kind::gated_overlap, Shape::square, "gated_overlap_square"},
    {Kind::gated_overlap, Shape::tall, "gated_overlap_tall"},
    {Kind::gated_overlap, Shape::wide, "gated_overlap_wide"},
    {Kind::mostly_one, Shape::tall, "mostly_one_tall"},
    {Kind::mostly_one, Shape::wide, "mostly_one_wide"},
    {Kind::with_infinity, Shape::tall, "with_infinity_tall"},
    {Kind::with_infinity, Shape::wide, "with_infinity_wide"},
    {Kind::negative, Shape::square, "negative_square"},
    {Kind::negative, Shape::tall, "negative_tall"},
    {Kind::negative, Shape::wide, "negative_wide"},
    {Kind::above_adjust_step, Shape::tall, "above_adjust_step_tall"},
    {Kind::above_adjust_step, Shape::wide, "above_adjust_step_wide"},
    {Kind::distinct, Shape::square, "distinct_square"},
};

INSTANTIATE_TEST_SUITE_P(TieRich, SameAsStepwise, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
