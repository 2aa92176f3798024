#pragma once

// Discrete Fourier transforms of any length in O(n log n), for the FFT and the STFT. OpenCV's DFT
// is fast for lengths whose prime factors are small and quadratic in a large prime factor; rows of
// such a length go through Bluestein's chirp-z transform instead, a convolution done with DFTs of a
// length OpenCV is fast at.

#include <opencv2/core.hpp>

namespace tqcv_emu {

// Largest prime factor of n (n >= 1; 1 for n = 1).
int largest_prime_factor(int n);

// True when OpenCV's own DFT of length n runs in O(n log n).
bool smooth_length(int n);

// Unscaled transform of every row of `data` (CV_32FC2, complex), in place: forward with the
// kernel exp(-2 pi i jk / n), inverse with exp(+2 pi i jk / n).
void dft_rows(cv::Mat& data, bool inverse);

// Unscaled transform of `data` (CV_32FC2) as one matrix (both axes), in place.
void dft_2d(cv::Mat& data, bool inverse);

}  // namespace tqcv_emu
