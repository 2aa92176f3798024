#include "any_length_dft.h"

#include <cmath>
#include <complex>
#include <vector>

namespace tqcv_emu {

namespace {

using Complex = std::complex<float>;

// OpenCV's DFT spends about n * p on a prime factor p; beyond this factor the chirp-z transform,
// about three DFTs of twice the length, costs less.
constexpr int kLargestDirectFactor = 61;

// exp(-/+ i pi k^2 / n): k^2 is reduced modulo 2n first, so the angle stays exact for large k.
Complex chirp(long long k, int n, bool inverse) {
    const long long r = (k * k) % (2LL * n);
    const double angle = M_PI * static_cast<double>(r) / n;
    return {static_cast<float>(std::cos(angle)), static_cast<float>(inverse ? std::sin(angle) : -std::sin(angle))};
}

Complex* row_of(cv::Mat& m, int r) { return reinterpret_cast<Complex*>(m.ptr<cv::Vec2f>(r)); }

// X_k = sum_j x_j e^(-2 pi i jk/n) = w_k sum_j (x_j w_j) conj(w_(k-j)) with w_k = e^(-pi i k^2/n),
// since 2jk = k^2 + j^2 - (k-j)^2: a convolution, done by DFTs of a fast length m >= 2n - 1.
class ChirpZ {
public:
    ChirpZ(int n, bool inverse) : n_(n), m_(cv::getOptimalDFTSize(2 * n - 1)), chirp_(n) {
        for (int k = 0; k < n; ++k) chirp_[k] = chirp(k, n, inverse);
        // The DFT of the conjugate chirp laid out circularly, divided by m for the unscaled inverse.
        filter_ = cv::Mat::zeros(1, m_, CV_32FC2);
        Complex* f = row_of(filter_, 0);
        f[0] = std::conj(chirp_[0]);
        for (int k = 1; k < n; ++k) f[k] = f[m_ - k] = std::conj(chirp_[k]);
        cv::dft(filter_, filter_);
        const float scale = 1.0f / static_cast<float>(m_);
        for (int k = 0; k < m_; ++k) f[k] *= scale;
    }

    void transform_rows(cv::Mat& data) const {
        cv::Mat work = cv::Mat::zeros(data.rows, m_, CV_32FC2);
        for (int r = 0; r < data.rows; ++r) {
            const Complex* x = row_of(data, r);
            Complex* a = row_of(work, r);
            for (int k = 0; k < n_; ++k) a[k] = x[k] * chirp_[k];
        }
        cv::dft(work, work, cv::DFT_ROWS);
        const Complex* f = reinterpret_cast<const Complex*>(filter_.ptr<cv::Vec2f>(0));
        for (int r = 0; r < work.rows; ++r) {
            Complex* a = row_of(work, r);
            for (int k = 0; k < m_; ++k) a[k] *= f[k];
        }
        cv::dft(work, work, cv::DFT_ROWS | cv::DFT_INVERSE);
        for (int r = 0; r < data.rows; ++r) {
            const Complex* c = row_of(work, r);
            Complex* x = row_of(data, r);
            for (int k = 0; k < n_; ++k) x[k] = c[k] * chirp_[k];
        }
    }

private:
    int n_;
    int m_;
    std::vector<Complex> chirp_;
    cv::Mat filter_;
};

}  // namespace

int largest_prime_factor(int n) {
    int largest = 1;
    for (int p = 2; static_cast<long long>(p) * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? n : largest;
}

bool smooth_length(int n) { return largest_prime_factor(n) <= kLargestDirectFactor; }

void dft_rows(cv::Mat& data, bool inverse) {
    CV_Assert(data.type() == CV_32FC2);
    if (smooth_length(data.cols)) {
        cv::dft(data, data, cv::DFT_ROWS | (inverse ? cv::DFT_INVERSE : 0));
        return;
    }
    ChirpZ(data.cols, inverse).transform_rows(data);
}

void dft_2d(cv::Mat& data, bool inverse) {
    CV_Assert(data.type() == CV_32FC2);
    if (smooth_length(data.rows) && smooth_length(data.cols)) {
        cv::dft(data, data, inverse ? cv::DFT_INVERSE : 0);
        return;
    }
    dft_rows(data, inverse);
    cv::Mat columns = data.t();
    dft_rows(columns, inverse);
    cv::transpose(columns, data);
}

}  // namespace tqcv_emu
