// Short-time Fourier transforms on host buffers: centred frames, one-sided spectra, overlap-add
// inversion with squared-window normalisation (conventions in platform/README.md).

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "../image_private.h"
#include "any_length_dft.h"
#include "device_span.h"
#include "tq/tqcv.h"

namespace {

// Fills n taps, all ones for a rectangular window, else w[i] = a - (1 - a) cos(2 pi i / n) with a
// = 0.5 (Hann) or 0.54 (Hamming). Dividing by n rather than n - 1 gives the periodic form: Hann
// with n = 4 is 0, 0.5, 1, 0.5. An unknown mode returns false, leaving w filled with ones.
bool window(int mode, int n, std::vector<float>* w) {
    w->assign(static_cast<size_t>(n), 1.0f);
    if (mode == TQCV_STFT_WIN_RECT) return true;
    if (mode != TQCV_STFT_WIN_HANN && mode != TQCV_STFT_WIN_HAMMING) return false;
    const double a = mode == TQCV_STFT_WIN_HANN ? 0.5 : 0.54;
    for (int i = 0; i < n; ++i) (*w)[i] = static_cast<float>(a - (1.0 - a) * std::cos(2.0 * CV_PI * i / n));
    return true;
}

// Sample i of a signal of length L padded by `pad` on both sides; false outside the padded signal.
bool padded_index(long long i, int L, int pad, int pad_mode, long long* source) {
    // j is the position in the unpadded signal.
    long long j = i - pad;
    if (j >= 0 && j < L) {
        *source = j;
        return true;
    }
    // Constant padding reads as zero; outside the padded length both modes read as zero.
    if (pad_mode == TQCV_STFT_PAD_CONSTANT || i < 0 || i >= static_cast<long long>(L) + 2 * pad) return false;
    // Example with L = 5, pad = 2: i = 0 gives j = -2, source 2; i = 8 gives j = 6, source 2 * 4 -
    // 6 = 2.
    j = j < 0 ? -j : 2LL * (L - 1) - j;  // reflect without repeating the edge sample
    *source = j;
    // A pad longer than L - 1 can reflect past the far end; such samples read as zero.
    return j >= 0 && j < L;
}

// Shared argument checks for both transforms: a valid device, four non-null buffers, positive
// sizes and a known pad mode.
bool valid(tq_handle_t handle, const void* a, const void* b, const void* c, const void* d, int batch, int L,
           int n_fft, int hop_len, int pad_mode) {
    return tq_get_devid(handle) >= 0 && a != nullptr && b != nullptr && c != nullptr && d != nullptr && batch > 0 &&
           L > 0 && n_fft > 0 && hop_len > 0 &&
           (pad_mode == TQCV_STFT_PAD_CONSTANT || pad_mode == TQCV_STFT_PAD_REFLECT);
}

}  // namespace

extern "C" {

// Per batch row: frames of n_fft samples start every hop_len samples in the signal padded by n_fft
// / 2 on each side, are windowed and transformed, and the first n_fft / 2 + 1 bins are written.
// Each row's output is bin-major: bin k of frame t lands at k * frames + t.
tq_status_t tqcv_stft(tq_handle_t handle, float* input_real, float* input_imag, float* output_real,
                      float* output_imag, int batch, int L, bool realInput, int pad_mode, int n_fft, int win_mode,
                      int hop_len, bool normalize) {
    TQCV_INJECTION_POINT();
    std::vector<float> win;
    if (!valid(handle, input_real, input_imag, output_real, output_imag, batch, L, n_fft, hop_len, pad_mode) ||
        !window(win_mode, n_fft, &win) || (pad_mode == TQCV_STFT_PAD_REFLECT && L <= n_fft / 2)) {
        return TQ_ERR_PARAM;
    }
    tqcv_emu::LaunchTimer timer(handle);
    const int bins = n_fft / 2 + 1;
    // Example: L = 16000, hop_len = 160 gives 101 frames, the last starting at sample 16000 of the
    // padded signal.
    const int frames = L / hop_len + 1;
    const int pad = n_fft / 2;
    // Normalising divides by sqrt(n_fft); tqcv_istft multiplies the same factor back.
    const float scale = normalize ? 1.0f / std::sqrt(static_cast<float>(n_fft)) : 1.0f;
    // Reused for every batch row; every element is rewritten, so no clearing is needed.
    cv::Mat framed(frames, n_fft, CV_32FC2);
    for (int b = 0; b < batch; ++b) {
        const float* re = input_real + static_cast<size_t>(b) * L;
        const float* im = input_imag + static_cast<size_t>(b) * L;
        for (int t = 0; t < frames; ++t) {
            auto* row = framed.ptr<cv::Vec2f>(t);
            for (int n = 0; n < n_fft; ++n) {
                long long src = 0;
                const bool inside = padded_index(static_cast<long long>(t) * hop_len + n, L, pad, pad_mode, &src);
                // For real input the imaginary channel is zero and input_imag is never read,
                // though it must still be non-null.
                row[n] = inside ? cv::Vec2f(re[src] * win[n], realInput ? 0.0f : im[src] * win[n]) : cv::Vec2f();
            }
        }
        // Transforms each row in place; the same matrix is then read as the spectrum.
        tqcv_emu::dft_rows(framed, false);
        const cv::Mat& spectrum = framed;
        float* out_re = output_real + static_cast<size_t>(b) * bins * frames;
        float* out_im = output_imag + static_cast<size_t>(b) * bins * frames;
        for (int t = 0; t < frames; ++t) {
            const auto* row = spectrum.ptr<cv::Vec2f>(t);
            for (int k = 0; k < bins; ++k) {
                out_re[static_cast<size_t>(k) * frames + t] = row[k][0] * scale;
                out_im[static_cast<size_t>(k) * frames + t] = row[k][1] * scale;
            }
        }
    }
    return TQ_SUCCESS;
}

// Inverts tqcv_stft: rebuilds each frame's spectrum, inverse-transforms it, overlap-adds the
// frames weighted by the window and divides by the summed squared window, then drops the leading
// pad. The input layout is the bin-major one written by tqcv_stft.
tq_status_t tqcv_istft(tq_handle_t handle, float* input_real, float* input_imag, float* output_real,
                       float* output_imag, int batch, int L, bool realInput, int pad_mode, int n_fft, int win_mode,
                       int hop_len, bool normalize) {
    TQCV_INJECTION_POINT();
    std::vector<float> win;
    if (!valid(handle, input_real, input_imag, output_real, output_imag, batch, L, n_fft, hop_len, pad_mode) ||
        !window(win_mode, n_fft, &win) || n_fft % 2 != 0) {
        return TQ_ERR_PARAM;
    }
    tqcv_emu::LaunchTimer timer(handle);
    const int bins = n_fft / 2 + 1;
    const int pad = n_fft / 2;
    // Frames are implied by the caller's spectrogram: the frame count of the transform of L samples.
    const int frames = L / hop_len + 1;
    const float scale = normalize ? std::sqrt(static_cast<float>(n_fft)) : 1.0f;
    // Samples covered by all frames; e.g. 101 frames, hop_len 160, n_fft 400 give 100 * 160 + 400
    // = 16400.
    const size_t span = static_cast<size_t>(frames - 1) * hop_len + n_fft;
    std::vector<cv::Vec2f> sum(span);
    std::vector<float> weight(span);
    cv::Mat spectra(frames, n_fft, CV_32FC2);
    for (int b = 0; b < batch; ++b) {
        const float* re = input_real + static_cast<size_t>(b) * bins * frames;
        const float* im = input_imag + static_cast<size_t>(b) * bins * frames;
        // Clearing matters for complex input: bins above n_fft / 2 are never written and must read
        // as zero.
        spectra.setTo(cv::Scalar::all(0));
        for (int t = 0; t < frames; ++t) {
            auto* row = spectra.ptr<cv::Vec2f>(t);
            for (int k = 0; k < bins; ++k) {
                row[k] = cv::Vec2f(re[static_cast<size_t>(k) * frames + t], im[static_cast<size_t>(k) * frames + t]) * scale;
                // Real input gets its upper half from conjugate symmetry, X[n - k] = conj(X[k]); k
                // < n_fft - k skips DC and Nyquist. With n_fft = 8, bins 1..3 fill 7..5 and bin 4
                // stays alone.
                if (realInput && k > 0 && k < n_fft - k) row[n_fft - k] = cv::Vec2f(row[k][0], -row[k][1]);
            }
        }
        tqcv_emu::dft_rows(spectra, true);
        // Scales the inverse transform by 1 / n_fft.
        spectra *= 1.0 / n_fft;
        const cv::Mat& signal = spectra;
        std::fill(sum.begin(), sum.end(), cv::Vec2f());
        std::fill(weight.begin(), weight.end(), 0.0f);
        for (int t = 0; t < frames; ++t) {
            const auto* row = signal.ptr<cv::Vec2f>(t);
            const size_t start = static_cast<size_t>(t) * hop_len;
            for (int n = 0; n < n_fft; ++n) {
                // Window-weighted overlap-add; weight collects win squared, so the division below
                // undoes both the analysis and synthesis windows.
                sum[start + n] += row[n] * win[n];
                weight[start + n] += win[n] * win[n];
            }
        }
        float* out_re = output_real + static_cast<size_t>(b) * L;
        float* out_im = output_imag + static_cast<size_t>(b) * L;
        for (int i = 0; i < L; ++i) {
            // Output sample i sits at padded position i + pad, undoing the centring of the forward
            // transform.
            const size_t j = static_cast<size_t>(i) + pad;
            // Samples with near-zero weight, such as Hann zeros at frame edges, or beyond span
            // become 0 instead of dividing by almost nothing.
            const bool covered = j < span && weight[j] > 1e-11f;
            out_re[i] = covered ? sum[j][0] / weight[j] : 0.0f;
            // Real input gives a zero imaginary output.
            out_im[i] = covered && !realInput ? sum[j][1] / weight[j] : 0.0f;
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
