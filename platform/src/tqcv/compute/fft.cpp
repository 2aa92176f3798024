// Fourier transforms on device memory through OpenCV's DFT, or the chirp-z transform for lengths
// with a large prime factor. Forward transforms are unscaled and inverse ones scale by 1/N, as
// numpy's fft does.

#include <opencv2/core.hpp>

#include <memory>

#include "../image_private.h"
#include "any_length_dft.h"
#include "device_span.h"
#include "tq/tqcv.h"

namespace {

struct FftPlan {
    int rows;     // signals (1-D) or matrix rows (2-D)
    int cols;     // samples per row
    bool two_d;
    bool forward;

    size_t count() const { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }
    int flags() const { return (two_d ? 0 : cv::DFT_ROWS) | (forward ? 0 : cv::DFT_INVERSE | cv::DFT_SCALE); }
};

tq_status_t create_plan(tq_handle_t handle, int rows, int cols, bool two_d, bool forward, tqcv_fft_plan_t* plan) {
    if (plan == nullptr || rows <= 0 || cols <= 0) return TQ_ERR_PARAM;
    if (tq_get_devid(handle) < 0) return TQ_ERR_DEVICE;
    *plan = new FftPlan{rows, cols, two_d, forward};
    return TQ_SUCCESS;
}

// OpenCV's own DFT for lengths it is fast at; any other length goes through the chirp-z transform.
bool direct(const FftPlan& plan) {
    return tqcv_emu::smooth_length(plan.cols) && (!plan.two_d || tqcv_emu::smooth_length(plan.rows));
}

cv::Mat any_length_transform(const FftPlan& plan, const cv::Mat& input) {
    cv::Mat spectrum;
    if (input.channels() == 2) {
        input.copyTo(spectrum);
    } else {
        cv::Mat planes[2] = {input, cv::Mat::zeros(input.size(), CV_32F)};
        cv::merge(planes, 2, spectrum);
    }
    if (plan.two_d) {
        tqcv_emu::dft_2d(spectrum, !plan.forward);
    } else {
        tqcv_emu::dft_rows(spectrum, !plan.forward);
    }
    if (!plan.forward) spectrum *= 1.0 / static_cast<double>(plan.two_d ? plan.count() : plan.cols);
    return spectrum;
}

// Transforms the (real or complex) matrix and splits it into the two output planes.
tq_status_t execute(tq_handle_t handle, const FftPlan& plan, const cv::Mat& input, tq_mem_desc_t output_real,
                    tq_mem_desc_t output_imag) {
    float* re = nullptr;
    float* im = nullptr;
    if (tq_status_t s = tqcv_emu::device_span(handle, output_real, plan.count(), &re); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, output_imag, plan.count(), &im); s != TQ_SUCCESS) return s;
    tqcv_emu::LaunchTimer timer(handle);
    cv::Mat spectrum;
    if (direct(plan)) {
        cv::dft(input, spectrum, plan.flags() | cv::DFT_COMPLEX_OUTPUT);
    } else {
        spectrum = any_length_transform(plan, input);
    }
    cv::Mat parts[2] = {cv::Mat(plan.rows, plan.cols, CV_32F, re), cv::Mat(plan.rows, plan.cols, CV_32F, im)};
    cv::split(spectrum, parts);
    return TQ_SUCCESS;
}

}  // namespace

extern "C" {

tq_status_t tqcv_fft_1d_create_plan(tq_handle_t handle, int batch, int len, bool forward, tqcv_fft_plan_t* plan) {
    TQCV_INJECTION_POINT();
    return create_plan(handle, batch, len, false, forward, plan);
}

tq_status_t tqcv_fft_2d_create_plan(tq_handle_t handle, int rows, int cols, bool forward, tqcv_fft_plan_t* plan) {
    TQCV_INJECTION_POINT();
    return create_plan(handle, rows, cols, true, forward, plan);
}

tq_status_t tqcv_fft_execute_real_input(tq_handle_t handle, tq_mem_desc_t input, tq_mem_desc_t output_real,
                                        tq_mem_desc_t output_imag, tqcv_fft_plan_t plan) {
    TQCV_INJECTION_POINT();
    if (plan == nullptr) return TQ_ERR_PARAM;
    const auto& p = *static_cast<const FftPlan*>(plan);
    float* in = nullptr;
    if (tq_status_t s = tqcv_emu::device_span(handle, input, p.count(), &in); s != TQ_SUCCESS) return s;
    cv::Mat real(p.rows, p.cols, CV_32F, in);
    // A forward transform takes real input as it is; OpenCV would read a real inverse input as a
    // packed half spectrum, so the inverse gets an explicit zero imaginary part.
    if (p.forward) return execute(handle, p, real, output_real, output_imag);
    cv::Mat planes[2] = {real, cv::Mat::zeros(p.rows, p.cols, CV_32F)};
    cv::Mat complex_input;
    cv::merge(planes, 2, complex_input);
    return execute(handle, p, complex_input, output_real, output_imag);
}

tq_status_t tqcv_fft_execute(tq_handle_t handle, tq_mem_desc_t input_real, tq_mem_desc_t input_imag,
                             tq_mem_desc_t output_real, tq_mem_desc_t output_imag, tqcv_fft_plan_t plan) {
    TQCV_INJECTION_POINT();
    if (plan == nullptr) return TQ_ERR_PARAM;
    const auto& p = *static_cast<const FftPlan*>(plan);
    float* re = nullptr;
    float* im = nullptr;
    if (tq_status_t s = tqcv_emu::device_span(handle, input_real, p.count(), &re); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, input_imag, p.count(), &im); s != TQ_SUCCESS) return s;
    cv::Mat planes[2] = {cv::Mat(p.rows, p.cols, CV_32F, re), cv::Mat(p.rows, p.cols, CV_32F, im)};
    cv::Mat complex_input;
    cv::merge(planes, 2, complex_input);
    return execute(handle, p, complex_input, output_real, output_imag);
}

tq_status_t tqcv_fft_destroy_plan(tq_handle_t, tqcv_fft_plan_t plan) {
    delete static_cast<FftPlan*>(plan);
    return TQ_SUCCESS;
}

}  // extern "C"
