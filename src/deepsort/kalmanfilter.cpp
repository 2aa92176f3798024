/*
 * Implements a constant-velocity Kalman filter on an 8-value box state, with its noise scaled by
 * the box height. The core routines change a fixed-size KalmanState in place, summing in double
 * and rounding once to float. A state starts from initiate, then predict moves it one frame and
 * update corrects it with a measured xyah box. gating_distance scores candidate boxes with the
 * same Cholesky factor as update. The cv::Mat overloads check shapes, copy into a KalmanState, run
 * the core routine and copy the result back out.
 */
#include "deepsort/kalmanfilter.h"

#include <cmath>
#include <stdexcept>

#include "kova/status.h"

namespace {

constexpr int kDim = 8;
constexpr int kMeas = 4;

// Lower Cholesky factor of the 4x4 symmetric matrix a (row-major), in double.
// A factor of a matrix that is not positive definite carries NaN, which then shows in the results.
void cholesky4(const double* a, double* l) {
    // Each factor entry subtracts the products of entries already computed, so row i needs only
    // earlier rows. The upper triangle is zeroed.
    for (int i = 0; i < kMeas; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * kMeas + j];
            for (int k = 0; k < j; ++k) s -= l[i * kMeas + k] * l[j * kMeas + k];
            if (i == j) {
                l[i * kMeas + i] = std::sqrt(s);
            } else {
                l[i * kMeas + j] = s / l[j * kMeas + j];
            }
        }
        for (int j = i + 1; j < kMeas; ++j) l[i * kMeas + j] = 0;
    }
}

// Continuity is required because the copies read whole blocks of floats straight from ptr(0).
void require_mat(const cv::Mat& m, int rows, int cols, const char* what) {
    if (m.rows != rows || m.cols != cols || m.type() != CV_32F || !m.isContinuous())
        throw std::invalid_argument(std::string("KalmanFilter: bad ") + what);
}

KalmanState state_from(const cv::Mat& mean, const cv::Mat& covariance) {
    require_mat(mean, 1, kDim, "mean");
    require_mat(covariance, kDim, kDim, "covariance");
    KalmanState s;
    std::copy_n(mean.ptr<float>(0), kDim, s.mean.begin());
    std::copy_n(covariance.ptr<float>(0), kDim * kDim, s.covariance.begin());
    return s;
}

std::pair<cv::Mat, cv::Mat> mats_from(const KalmanState& s) {
    cv::Mat mean(1, kDim, CV_32F);
    cv::Mat covariance(kDim, kDim, CV_32F);
    std::copy(s.mean.begin(), s.mean.end(), mean.ptr<float>(0));
    std::copy(s.covariance.begin(), s.covariance.end(), covariance.ptr<float>(0));
    return {mean, covariance};
}

}  // namespace

// A is left unchanged. S ends up holding the transpose of what cv::Cholesky leaves in the copy,
// with every entry below the diagonal set to zero.
void Cholesky(const cv::Mat& A, cv::Mat& S) {
    S = A.clone();
    cv::Cholesky(S.ptr<float>(), S.step, S.rows, nullptr, 0, 0);
    S = S.t();
    for (int i = 1; i < S.rows; ++i)
        for (int j = 0; j < i; ++j) S.at<float>(i, j) = 0;
}

void KalmanFilter::initiate(const float* xyah, KalmanState& out) const {
    const float h = xyah[3];
    // The spreads are twice the position weight times h and ten times the velocity weight times h.
    // The aspect and its velocity use the fixed values 0.01 and 1e-5, which are squared into the
    // diagonal.
    const float pos = (position_std_weight + position_std_weight) * h;
    const float vel = (velocity_std_weight * 10) * h;
    const float std[kDim] = {pos, pos, 0.01f, pos, vel, vel, 0.00001f, vel};
    out.covariance.fill(0);
    for (int i = 0; i < kMeas; ++i) {
        out.mean[i] = xyah[i];
        out.mean[i + kMeas] = 0;
    }
    for (int i = 0; i < kDim; ++i) out.covariance[i * kDim + i] = std[i] * std[i];
}

void KalmanFilter::predict(KalmanState& s) const {
    // h is read before the mean moves, so the noise follows the previous height. The q entries are
    // already variances: 0.0001 and 1e-10 are 0.01 and 1e-5 squared.
    const float h = s.mean[3];
    const float pos = ((position_std_weight * h) * position_std_weight) * h;
    const float vel = ((velocity_std_weight * h) * velocity_std_weight) * h;
    const float q[kDim] = {pos, pos, 0.0001f, pos, vel, vel, 1e-10f, vel};

    for (int i = 0; i < kMeas; ++i) s.mean[i] += s.mean[i + kMeas];

    // F*P: position rows gain their velocity rows.
    float* p = s.covariance.data();
    // Rows 4 to 7 are only read here, so adding them to rows 0 to 3 gives F*P in any order.
    for (int i = 0; i < kMeas; ++i)
        for (int j = 0; j < kDim; ++j) p[i * kDim + j] += p[(i + kMeas) * kDim + j];
    // (F*P)*F^T + Q, each entry summed in double and rounded once. Column j + 4 of a row
    // changes only on the diagonal, after column j (< 4) has read it.
    for (int i = 0; i < kDim; ++i) {
        for (int j = 0; j < kDim; ++j) {
            double v = p[i * kDim + j];
            if (j < kMeas) v += p[i * kDim + j + kMeas];
            if (i == j) v += q[i];
            p[i * kDim + j] = static_cast<float>(v);
        }
    }
}

void KalmanFilter::update(KalmanState& s, const float* xyah) const {
    const float h = s.mean[3];
    const float r = ((position_std_weight * h) * position_std_weight) * h;
    const float noise[kMeas] = {r, r, 0.01f, r};
    const float* p = s.covariance.data();

    // Innovation covariance S = H P H^T + R and its factor.
    double sm[kMeas * kMeas];
    for (int i = 0; i < kMeas; ++i)
        for (int j = 0; j < kMeas; ++j) sm[i * kMeas + j] = p[i * kDim + j] + (i == j ? noise[i] : 0.0);
    double l[kMeas * kMeas];
    cholesky4(sm, l);

    // Gain transposed: K^T = S^-1 (H P), column by column through the factor.
    double kt[kMeas * kDim];
    // For each state column, forward substitution solves L y = (H P) column, and back substitution
    // with L^T then gives the gain column. A NaN factor spreads into every gain.
    for (int c = 0; c < kDim; ++c) {
        double y[kMeas];
        for (int i = 0; i < kMeas; ++i) {
            double v = p[i * kDim + c];
            for (int k = 0; k < i; ++k) v -= l[i * kMeas + k] * y[k];
            y[i] = v / l[i * kMeas + i];
        }
        for (int i = kMeas - 1; i >= 0; --i) {
            double v = y[i];
            for (int k = i + 1; k < kMeas; ++k) v -= l[k * kMeas + i] * kt[k * kDim + c];
            kt[i * kDim + c] = v / l[i * kMeas + i];
        }
    }

    float innovation[kMeas];
    for (int k = 0; k < kMeas; ++k) innovation[k] = xyah[k] - s.mean[k];

    // The result is built apart from s, because every entry of the new covariance, P - K (H P),
    // must still read the old P.
    KalmanState out;
    for (int i = 0; i < kDim; ++i) {
        double m = s.mean[i];
        for (int k = 0; k < kMeas; ++k) m += kt[k * kDim + i] * innovation[k];
        out.mean[i] = static_cast<float>(m);
        for (int j = 0; j < kDim; ++j) {
            double v = p[i * kDim + j];
            for (int k = 0; k < kMeas; ++k) v -= kt[k * kDim + i] * p[k * kDim + j];
            out.covariance[i * kDim + j] = static_cast<float>(v);
        }
    }
    s = out;
}

void KalmanFilter::gating_distance(const KalmanState& s, const float* xyah_rows, int n, float* out) const {
    const float ph = position_std_weight * s.mean[3];
    const float var[kMeas] = {ph * ph, ph * ph, 0.1f * 0.1f, ph * ph};
    double sm[kMeas * kMeas];
    for (int i = 0; i < kMeas; ++i)
        for (int j = 0; j < kMeas; ++j) {
            const float v = s.covariance[i * kDim + j];
            sm[i * kMeas + j] = i == j ? static_cast<double>(v + var[i]) : v;
        }
    double l[kMeas * kMeas];
    cholesky4(sm, l);
    // z = U^-1 d with U = L^T, the upper factor; back substitution.
    for (int r = 0; r < n; ++r) {
        const float* z = xyah_rows + r * kMeas;
        double d[kMeas];
        for (int k = 0; k < kMeas; ++k) d[k] = z[k] - s.mean[k];
        double sum = 0;
        double x[kMeas];
        for (int i = kMeas - 1; i >= 0; --i) {
            double v = d[i];
            for (int k = i + 1; k < kMeas; ++k) v -= l[k * kMeas + i] * x[k];
            x[i] = v / l[i * kMeas + i];
        }
        for (int k = 0; k < kMeas; ++k) sum += x[k] * x[k];
        out[r] = static_cast<float>(sum);
    }
}

// The wrappers return fresh 1x8 and 8x8 CV_32F matrices and leave their inputs untouched.
std::pair<cv::Mat, cv::Mat> KalmanFilter::initiate(const cv::Mat& measurement) const {
    require_mat(measurement, 1, kMeas, "measurement");
    KalmanState s;
    initiate(measurement.ptr<float>(0), s);
    return mats_from(s);
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::predict(const cv::Mat& mean, const cv::Mat& covariance) const {
    KalmanState s = state_from(mean, covariance);
    predict(s);
    return mats_from(s);
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::update(const cv::Mat& mean, const cv::Mat& covariance,
                                                 const cv::Mat& measurement) const {
    require_mat(measurement, 1, kMeas, "measurement");
    KalmanState s = state_from(mean, covariance);
    update(s, measurement.ptr<float>(0));
    return mats_from(s);
}

cv::Mat KalmanFilter::gating_distance(const cv::Mat& mean, const cv::Mat& covariance,
                                      const std::vector<cv::Mat>& measurements, bool position_only) const {
    // position_only is refused. With no measurements the result is a 1x0 row.
    if (position_only) throw kova::NotSupport("not implement!");
    const KalmanState s = state_from(mean, covariance);
    std::vector<float> rows;
    rows.reserve(measurements.size() * kMeas);
    // Measurements are packed in input order into one buffer, so output column i belongs to
    // measurements[i].
    for (const cv::Mat& m : measurements) {
        require_mat(m, 1, kMeas, "measurement");
        rows.insert(rows.end(), m.ptr<float>(0), m.ptr<float>(0) + kMeas);
    }
    cv::Mat out = cv::Mat::zeros(1, static_cast<int>(measurements.size()), CV_32F);
    if (!measurements.empty()) gating_distance(s, rows.data(), static_cast<int>(measurements.size()), out.ptr<float>(0));
    return out;
}
