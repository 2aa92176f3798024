/*
 * Checks the DeepSORT Kalman filter against hand-worked numbers and against OpenCV's
 * cv::KalmanFilter, using an 8-value state of box centre x and y, aspect, height and their
 * velocities. Two helpers build 1xN float rows and compare them one element at a time. The tests
 * run initiate, predict, update and gating_distance in that order, and each step takes the mean
 * and covariance the previous one returned. Separate tests cover the Cholesky factor, the
 * chi-square table and bad input.
 */
#include "deepsort/kalmanfilter.h"

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include <random>

#include "deepsort/model.h"
#include "kova/status.h"

namespace {

// Copies the values into row 0 of a new CV_32F matrix, so the element order matches the
// initializer list.
cv::Mat row(std::initializer_list<float> values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_32F);
    std::copy(values.begin(), values.end(), m.ptr<float>(0));
    return m;
}

// Stops on a size mismatch before indexing, then checks each element within tol; a tol of 0
// demands exact equality, and the failing index is printed.
void expect_row(const cv::Mat& m, std::initializer_list<float> expected, float tol = 1e-4f) {
    ASSERT_EQ(m.total(), expected.size());
    int i = 0;
    for (float e : expected) EXPECT_NEAR(m.ptr<float>(0)[i++], e, tol) << "element " << i - 1;
}

TEST(DetectionRow, BoxForms) {
    DETECTION_ROW d{row({10, 20, 30, 60}), 0.9f, 1, cv::Mat()};
    // From tlwh (10,20,30,60): the centre is 10+30/2=25 and 20+60/2=50, the aspect is 30/60=0.5
    // and the height stays 60; tlbr ends at 10+30=40 and 20+60=80.
    expect_row(d.to_xyah(), {25, 50, 0.5f, 60}, 0);
    expect_row(d.to_tlbr(), {10, 20, 40, 80}, 0);
    expect_row(d.tlwh, {10, 20, 30, 60}, 0);
}

TEST(KalmanFilter, NumericChain) {
    KalmanFilter kf;
    auto [mean, cov] = kf.initiate(row({25, 50, 0.5f, 60}));
    expect_row(mean, {25, 50, 0.5f, 60, 0, 0, 0, 0}, 0);
    // For height 60 these equal (2·60/20)²=36 for positions and (10·60/160)²=14.0625 for
    // velocities; aspect terms are 1e-4 and 1e-10.
    const float init_diag[] = {36, 36, 0.0001f, 36, 14.0625f, 14.0625f, 1e-10f, 14.0625f};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            EXPECT_NEAR(cov.at<float>(i, j), i == j ? init_diag[i] : 0.0f, i == j ? init_diag[i] * 1e-5f : 0.0f);

    // Zero velocity leaves the mean unchanged; position variance becomes 36+14.0625 plus process
    // noise (60/20)²=9, giving 59.0625, and velocity variance becomes 14.0625+(60/160)²=14.203125.
    auto [pm, pc] = kf.predict(mean, cov);
    expect_row(pm, {25, 50, 0.5f, 60, 0, 0, 0, 0}, 0);
    for (int k : {0, 1, 3}) {
        EXPECT_NEAR(pc.at<float>(k, k), 59.0625f, 1e-4f);
        EXPECT_NEAR(pc.at<float>(k + 4, k + 4), 14.203125f, 1e-5f);
        EXPECT_NEAR(pc.at<float>(k, k + 4), 14.0625f, 1e-5f);
        EXPECT_NEAR(pc.at<float>(k + 4, k), 14.0625f, 1e-5f);
    }
    // The aspect axis follows the same sum: 1e-4+1e-10+1e-4 ≈ 0.0002 for the value and 1e-10+1e-10
    // for its velocity.
    EXPECT_NEAR(pc.at<float>(2, 2), 0.0002f, 1e-8f);
    EXPECT_NEAR(pc.at<float>(6, 6), 2e-10f, 1e-14f);
    EXPECT_NEAR(pc.at<float>(2, 6), 1e-10f, 1e-14f);
    // Different axes stay uncorrelated after predict.
    EXPECT_EQ(pc.at<float>(0, 1), 0.0f);
    EXPECT_EQ(pc.at<float>(0, 5), 0.0f);

    // A measurement on the predicted mean leaves it; the position variance shrinks to P*R/(P+R).
    auto [um, uc] = kf.update(pm, pc, row({25, 50, 0.5f, 60}));
    expect_row(um, {25, 50, 0.5f, 60, 0, 0, 0, 0}, 1e-5f);
    // With R=(60/20)²=9, the variance is 59.0625·9/68.0625 ≈ 7.81.
    EXPECT_NEAR(uc.at<float>(0, 0), 59.0625f * 9 / 68.0625f, 1e-4f);

    // A shift of 8.25 equals sqrt(59.0625+9), the innovation deviation, so each shifted
    // measurement lies at squared distance 8.25²/68.0625 = 1.
    const std::vector<cv::Mat> measurements = {row({25, 50, 0.5f, 60}), row({33.25f, 50, 0.5f, 60}),
                                               row({25, 58.25f, 0.5f, 60})};
    // With false, all four measured values enter the distance, giving one row with one column per
    // measurement.
    const cv::Mat d = kf.gating_distance(pm, pc, measurements, false);
    ASSERT_EQ(d.cols, 3);
    EXPECT_NEAR(d.at<float>(0, 0), 0.0f, 1e-6f);
    EXPECT_NEAR(d.at<float>(0, 1), 1.0f, 1e-5f);
    EXPECT_NEAR(d.at<float>(0, 2), 1.0f, 1e-5f);
}

// One predict step moves the centre by the velocity: 25+1=26 and 50+2=52; velocities carry over.
TEST(KalmanFilter, PredictAddsVelocity) {
    KalmanFilter kf;
    auto [mean, cov] = kf.initiate(row({25, 50, 0.5f, 60}));
    mean.at<float>(0, 4) = 1;
    mean.at<float>(0, 5) = 2;
    expect_row(kf.predict(mean, cov).first, {26, 52, 0.5f, 60, 1, 2, 0, 0}, 0);
}

// Position-only gating throws NotSupport, a 3-value mean throws invalid_argument, no measurements
// yield zero columns, and chi2inv95 is indexed by degrees of freedom, with slot 0 holding 0.
TEST(KalmanFilter, PositionOnlyGatingAndBadShapesThrow) {
    KalmanFilter kf;
    auto [mean, cov] = kf.initiate(row({25, 50, 0.5f, 60}));
    try {
        kf.gating_distance(mean, cov, {row({1, 2, 3, 4})}, true);
        FAIL();
    } catch (const kova::NotSupport& e) {
        EXPECT_STREQ(e.what(), "not implement!");
    }
    EXPECT_THROW(kf.predict(row({1, 2, 3}), cov), std::invalid_argument);
    EXPECT_EQ(kf.gating_distance(mean, cov, {}, false).cols, 0);
    EXPECT_EQ(KalmanFilter::chi2inv95[4], 9.4877);
    EXPECT_EQ(KalmanFilter::chi2inv95[0], 0);
}

// The output has zeros below the diagonal and satisfies uᵀu = a for this positive-definite 3x3
// input.
TEST(KalmanFilter, CholeskyGivesUpperFactor) {
    cv::Mat a = (cv::Mat_<float>(3, 3) << 4, 2, 0.4f, 2, 5, 1, 0.4f, 1, 3);
    cv::Mat u;
    Cholesky(a, u);
    for (int i = 1; i < 3; ++i)
        for (int j = 0; j < i; ++j) EXPECT_EQ(u.at<float>(i, j), 0.0f);
    cv::Mat back = u.t() * u;
    EXPECT_LT(cv::norm(back - a, cv::NORM_INF), 1e-5);
}

// The filter follows the standard linear Kalman equations: random chains agree with
// the matrix library's filter up to single-precision rounding.
TEST(KalmanFilter, MatchesMatrixLibraryFilterOnRandomChains) {
    // A fixed seed makes every chain repeat exactly between runs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-5, 5);
    KalmanFilter kf;
    // 8 state values, 4 measured values and no control input, matching the filter under test.
    cv::KalmanFilter ref(8, 4, 0, CV_32F);
    ref.transitionMatrix = cv::Mat::eye(8, 8, CV_32F);
    // Constant velocity over one frame: each of the first four state values gains its velocity.
    for (int i = 0; i < 4; ++i) ref.transitionMatrix.at<float>(i, i + 4) = 1;
    ref.measurementMatrix = cv::Mat::eye(4, 8, CV_32F);
    // Process noise per frame is (p·h)² for positions and (v·h)² for velocities, with h the
    // current height.
    const float p = 1.0f / 20, v = 1.0f / 160;
    for (int chain = 0; chain < 20; ++chain) {
        auto [mean, cov] = kf.initiate(row({100 + u(rng), 100 + u(rng), 0.5f, 80 + u(rng)}));
        for (int step = 0; step < 10; ++step) {
            const float h = mean.at<float>(0, 3);
            const float q = p * h * p * h, w = v * h * v * h;
            ref.processNoiseCov = cv::Mat::diag((cv::Mat_<float>(8, 1) << q, q, 1e-4f, q, w, w, 1e-10f, w));
            // cv::KalmanFilter::predict reads statePost and errorCovPost, then copies its
            // prediction back into them, which is why the prediction is compared against
            // statePost; the transpose converts the 1x8 row into OpenCV's 8x1 column.
            ref.statePost = mean.t();
            ref.errorCovPost = cov.clone();
            ref.predict();
            auto predicted = kf.predict(mean, cov);
            EXPECT_LT(cv::norm(predicted.first - ref.statePost.t(), cv::NORM_INF), 1e-3);
            EXPECT_LT(cv::norm(predicted.second - ref.errorCovPost, cv::NORM_INF), 1e-3);

            // Measurement noise uses the predicted height, not the height before predict.
            const float ph = predicted.first.at<float>(0, 3);
            const float r = p * ph * p * ph;
            ref.measurementNoiseCov = cv::Mat::diag((cv::Mat_<float>(4, 1) << r, r, 0.01f, r));
            // correct starts from statePre and errorCovPre, so the filter's own prediction is
            // loaded there.
            ref.statePre = predicted.first.t();
            ref.errorCovPre = predicted.second.clone();
            // Positions and height are jittered by up to ±5 and the aspect by up to ±0.1 around
            // the prediction.
            cv::Mat z = row({predicted.first.at<float>(0, 0) + u(rng), predicted.first.at<float>(0, 1) + u(rng),
                             0.5f + u(rng) / 50, ph + u(rng)});
            ref.correct(z.t());
            auto corrected = kf.update(predicted.first, predicted.second, z);
            EXPECT_LT(cv::norm(corrected.first - ref.statePost.t(), cv::NORM_INF), 1e-3);
            EXPECT_LT(cv::norm(corrected.second - ref.errorCovPost, cv::NORM_INF), 1e-3);
            // The corrected state seeds the next step, so any rounding gap would build up along
            // the chain.
            mean = corrected.first;
            cov = corrected.second;
        }
    }
}

}  // namespace
