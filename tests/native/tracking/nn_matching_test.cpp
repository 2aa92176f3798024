/*
 * Checks NearNeighborDisMetric, which keeps a gallery of feature rows per id. partial_fit adds the
 * fitted rows, cuts a gallery down to its budget and erases ids missing from the active list.
 * distance returns one row per queried id and one column per query. Fit wraps a single-id
 * partial_fit call on a metric with a budget of 2.
 */
#include "deepsort/nn_matching.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kova/status.h"

namespace {

// Stacks 1x2 float rows onto an empty 0x2 matrix so that the column count is fixed even for empty
// input.
cv::Mat rows2(std::initializer_list<std::pair<float, float>> values) {
    cv::Mat m(0, 2, CV_32F);
    for (auto [a, b] : values) m.push_back(cv::Mat((cv::Mat_<float>(1, 2) << a, b)));
    return m;
}

std::vector<float> first_column(const cv::Mat& m) {
    std::vector<float> out;
    for (int r = 0; r < m.rows; ++r) out.push_back(m.at<float>(r, 0));
    return out;
}

struct Fit {
    // The third argument is the budget that BudgetRules checks; 2 rows survive a later fit.
    NearNeighborDisMetric metric{NearNeighborDisMetric::cosine, 0.2f, 2, 2};
    void fit(int id, const cv::Mat& rows, std::vector<int> active) {
        std::vector<std::pair<int, cv::Mat>> fits{{id, rows}};
        metric.partial_fit(fits, active);
    }
};

TEST(NearNeighborMetric, BudgetRules) {
    Fit f;
    f.fit(1, rows2({{1, 0}, {2, 0}, {3, 0}}), {1});
    EXPECT_EQ(f.metric.gallery[1].rows, 3);  // the first fit is not bounded
    f.fit(1, rows2({{4, 0}}), {1});
    // Rows {1,2,3} plus {4} are cut to the two rows {3,4}.
    EXPECT_EQ(first_column(f.metric.gallery[1]), (std::vector<float>{3, 4}));
    // An empty fit leaves the gallery as it was.
    f.fit(1, cv::Mat(0, 2, CV_32F), {1});
    EXPECT_EQ(first_column(f.metric.gallery[1]), (std::vector<float>{3, 4}));
    f.fit(1, rows2({{5, 0}, {6, 0}, {7, 0}}), {1});
    // Rows {3,4} plus {5,6,7} are cut to {5,6}, not to the last two rows.
    EXPECT_EQ(first_column(f.metric.gallery[1]), (std::vector<float>{5, 6}));

    NearNeighborDisMetric three(NearNeighborDisMetric::cosine, 0.2f, 3, 2);
    std::vector<std::pair<int, cv::Mat>> fits{{4, rows2({{1, 0}, {2, 0}, {3, 0}})}};
    std::vector<int> active{4};
    three.partial_fit(fits, active);
    fits = {{4, rows2({{4, 0}})}};
    three.partial_fit(fits, active);
    // With a budget of 3, rows {1,2,3} plus {4} keep {2,3,4}.
    EXPECT_EQ(first_column(three.gallery[4]), (std::vector<float>{2, 3, 4}));
}

TEST(NearNeighborMetric, InactiveGalleriesAreErased) {
    Fit f;
    f.fit(1, rows2({{1, 0}}), {1});
    // Id 2 is fitted but absent from the active list {1}, so it is erased right away.
    f.fit(2, rows2({{0, 1}}), {1});
    EXPECT_EQ(f.metric.gallery.count(2), 0u);
    EXPECT_EQ(f.metric.gallery.count(1), 1u);
    // An empty active list clears every gallery.
    f.fit(3, rows2({{0, 1}}), {});
    EXPECT_TRUE(f.metric.gallery.empty());
}

TEST(NearNeighborMetric, DistancesAreUnnormalisedNearestNeighbours) {
    Fit f;
    f.fit(1, rows2({{1, 0}, {0, 1}}), {1, 2});
    f.fit(2, rows2({{2, 0}}), {1, 2});
    const cv::Mat d = f.metric.distance(rows2({{0.6f, 0.8f}, {1, 0}}), {1, 2, 99});
    ASSERT_EQ(d.rows, 3);
    // Distance is 1 minus the largest dot product over the gallery: for (0.6,0.8) against
    // {(1,0),(0,1)} that is 1−0.8=0.2.
    EXPECT_NEAR(d.at<float>(0, 0), 0.2f, 1e-6f);
    EXPECT_NEAR(d.at<float>(0, 1), 0.0f, 1e-6f);
    // Without normalisation, (1,0) against gallery row (2,0) gives 1−2 = −1.
    EXPECT_NEAR(d.at<float>(1, 1), -1.0f, 1e-6f);
    // An unknown id gets no gallery and an infinite distance.
    EXPECT_TRUE(std::isinf(d.at<float>(2, 0)));
    EXPECT_EQ(f.metric.gallery.count(99), 0u);
}

TEST(NearNeighborMetric, BudgetBelowOneIsRefused) {
    // A budget of 0 and a fourth argument of 0 are each refused at construction.
    EXPECT_THROW(NearNeighborDisMetric(NearNeighborDisMetric::cosine, 0.2f, 0, 2), kova::KovaRuntimeError);
    EXPECT_THROW(NearNeighborDisMetric(NearNeighborDisMetric::cosine, 0.2f, 5, 0), kova::KovaRuntimeError);
}

}  // namespace
