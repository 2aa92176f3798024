#pragma once

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

#include "deepsort/kalman_state.h"

// S := the upper-triangular factor U of the symmetric positive definite A, A = U^T * U.
void Cholesky(const cv::Mat& A, cv::Mat& S);

// Constant-velocity filter over (cx, cy, a, h) and their per-frame velocities,
// observed through the xyah box. Stateless between calls: every call takes the
// track's whole state, so one filter serves all tracks of a tracker.
class KalmanFilter {
public:
    // 0.95 chi-square quantiles by degrees of freedom (index 0 holds 0).
    static constexpr double chi2inv95[10] = {0, 3.8415, 5.9915, 7.8147, 9.4877,
                                             11.070, 12.592, 14.067, 15.507, 16.919};

    KalmanFilter() = default;
    KalmanFilter(const KalmanFilter&) = delete;
    KalmanFilter& operator=(const KalmanFilter&) = delete;

    // State of a new track from its first xyah box (zero velocity).
    void initiate(const float* xyah, KalmanState& out) const;
    // One frame ahead, in place.
    void predict(KalmanState& state) const;
    // Corrected by the matched xyah box, in place.
    void update(KalmanState& state, const float* xyah) const;
    // out[i] = squared Mahalanobis distance of xyah box i (rows of 4 floats) from the projected state.
    void gating_distance(const KalmanState& state, const float* xyah_rows, int n, float* out) const;

    // Matrix forms. Arguments: mean 1x8, covariance 8x8, measurements 1x4, all CV_32F;
    // throw std::invalid_argument for other shapes. Results are new matrices.
    std::pair<cv::Mat, cv::Mat> initiate(const cv::Mat& measurement) const;
    std::pair<cv::Mat, cv::Mat> predict(const cv::Mat& mean, const cv::Mat& covariance) const;
    std::pair<cv::Mat, cv::Mat> update(const cv::Mat& mean, const cv::Mat& covariance,
                                       const cv::Mat& measurement) const;
    // 1xn row of squared distances; throws kova::NotSupport "not implement!" for position_only.
    cv::Mat gating_distance(const cv::Mat& mean, const cv::Mat& covariance, const std::vector<cv::Mat>& measurements,
                            bool position_only) const;

private:
    float position_std_weight = 1.0f / 20;
    float velocity_std_weight = 1.0f / 160;
};
