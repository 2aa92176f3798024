// Short-time Fourier transforms of host signals and their inverse, on the vision library.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_device_work.h"

namespace kova {

namespace py = pybind11;
using tqcv_support::fail;

namespace {

using Dims = std::vector<long long>;

// Sizes handed to the library: signals in the batch, samples per signal, and the FFT size.
struct Transform {
    int batch;
    int length;  // samples per signal
    int n_fft;
};

// Dimensions as 64-bit values so shapes can be compared and bounded before anything is narrowed to
// int.
Dims dims_of(const py::array& a) { return Dims(a.shape(), a.shape() + a.ndim()); }
Dims dims_of(const Tensor& t) { return Dims(t.shape().begin(), t.shape().end()); }

// A null function address means the library lacks stft; checked before any input is inspected.
void require_stft() {
    if (tqcv_stft == nullptr) fail<std::runtime_error>("stft is not available in this version, please update to the latest sdk.");
}

void require_istft() {
    if (tqcv_istft == nullptr) fail<std::runtime_error>("istft is not available in this version, please update to the latest sdk.");
}

void positive(long long value, const char* message) {
    if (value <= 0) fail<std::invalid_argument>(message);
}

// The checks of both stft forms, in their order; the transform they describe.
Transform stft_shape(const Dims& re, const Dims& im, int n_fft, int hop_len) {
    // The order decides which message a bad input gets: re[1] is read only after the size guard,
    // and a three-dimensional input shorter than n_fft reports the length before the dimension
    // count.
    positive(n_fft, "n_fft must be a positive integer.");
    if (re.size() < 2) fail<std::invalid_argument>("Both inputs must be 2D arrays.");
    if (re[1] < n_fft) fail<std::invalid_argument>("Input length must be greater than n_fft.");
    if (re.size() != 2 || im.size() != 2) fail<std::invalid_argument>("Both inputs must be 2D arrays.");
    if (re != im) fail<std::invalid_argument>("Both input arrays must have the same shape.");
    positive(hop_len, "hop_len must be a positive integer.");
    positive(re[0], "Both inputs must hold at least one signal.");
    // Bounded so the cast to int below keeps the exact length.
    if (re[1] > INT32_MAX) fail<std::invalid_argument>("Input length must fit a 32-bit integer.");
    return {static_cast<int>(re[0]), static_cast<int>(re[1]), n_fft};
}

// The checks that follow the shape comparison in both istft forms.
Transform istft_shape(const Dims& re, int L, int hop_len) {
    positive(hop_len, "hop_len must be a positive integer.");
    positive(L, "L must be a positive integer.");
    positive(re[0], "Both inputs must hold at least one spectrogram.");
    // The lower bound keeps n_fft = 2*(re[1]-1) positive and the upper bound keeps it within int;
    // 257 frequency bins give n_fft 512.
    if (re[1] < 2 || re[1] > INT32_MAX / 2) fail<std::invalid_argument>("The frequency dimension must be at least 2.");
    // The library infers the frame count from L; a spectrogram of another length would be misread.
    const long long frames = L / hop_len + 1;
    if (re[2] != frames) {
        fail<std::invalid_argument>(fmt::format("The spectrogram must have L / hop_len + 1 = {} frames, got {}.",
                                                frames, re[2]));
    }
    return {static_cast<int>(re[0]), L, 2 * (static_cast<int>(re[1]) - 1)};
}

// Shape [batch, n_fft/2+1, length/hop_len+1]; batch 2, length 16000, n_fft 512 and hop_len 128
// give [2, 257, 126].
std::vector<int> stft_result_shape(const Transform& t, int hop_len) {
    return {t.batch, t.n_fft / 2 + 1, t.length / hop_len + 1};
}

// Flags and modes passed to the library unchanged.
struct Params {
    bool realInput;
    bool normalize;
    int hop_len;
    int pad_mode;
    int win_mode;
};

using TransformCall = tq_status_t (*)(tq_handle_t, float*, float*, float*, float*, int, int, bool, int, int, int,
                                      int, bool);

// One library call; `name` ("stft", "istft") names its failure.
void call_library(TransformCall call, const char* name, tq_handle_t h, const float* re, const float* im, float* out_re,
         float* out_im, const Transform& t, const Params& p) {
    // The const_casts only meet the non-const pointer types of TransformCall.
    const int s = call(h, const_cast<float*>(re), const_cast<float*>(im), out_re, out_im, t.batch, t.length,
                       p.realInput, p.pad_mode, t.n_fft, p.win_mode, p.hop_len, p.normalize);
    // A nonzero status is logged and thrown as runtime_error naming the call and its code.
    if (s != 0) {
        SPDLOG_ERROR("{0} error: {0} execute failed err={1}", name, s);
        throw std::runtime_error(std::string(name) + " execution failed with error code: " + std::to_string(s));
    }
}

// Returns the array unchanged when it is already C-contiguous, otherwise a contiguous float32
// copy.
py::array_t<float> contiguous(Tqcv::FloatArray a) {
    if (a.flags() & py::array::c_style) return a;
    return py::module_::import("numpy").attr("ascontiguousarray")(a, "float32");
}

// The host data of a float32 tensor input.
const float* host_input(const Tensor& t) {
    // Tensors without host data are refused, since the library is given host pointers.
    if (t.dtype() != TQ_FLOAT32 || t.sys_data() == nullptr) {
        fail<std::invalid_argument>("Both inputs must be float32 tensors with host memory.");
    }
    return static_cast<const float*>(t.sys_data());
}

// Allocates real and imaginary outputs of `shape` and lets `run` fill them before returning; run
// executes inside this call, so references it captured stay valid.
template <typename Run>
std::tuple<Tensor, Tensor> tensor_result(const std::vector<int>& shape, Run&& run) {
    Tensor re(shape, TQ_FLOAT32);
    Tensor im(shape, TQ_FLOAT32);
    run(static_cast<float*>(re.sys_data()), static_cast<float*>(im.sys_data()));
    return {std::move(re), std::move(im)};
}

// Same as tensor_result, with numpy arrays as the outputs.
template <typename Run>
Tqcv::SpectrumArrays array_result(const std::vector<int>& shape, Run&& run) {
    const std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    py::array_t<float> re(dims), im(dims);
    run(re.mutable_data(), im.mutable_data());
    return {re, im};
}

}  // namespace

Tqcv::SpectrumArrays Tqcv::stft(FloatArray input_real, FloatArray input_imag, bool realInput, bool normalize,
                                int n_fft, int hop_len, int pad_mode, int win_mode) {
    require_stft();
    // Shapes are validated on the caller's arrays, so a bad input is refused before any contiguous
    // copy is made.
    const Transform t = stft_shape(dims_of(input_real), dims_of(input_imag), n_fft, hop_len);
    // The copies are referenced by the lambda, which runs inside array_result while they are still
    // alive.
    const py::array_t<float> re = contiguous(input_real), im = contiguous(input_imag);
    return array_result(stft_result_shape(t, hop_len), [&](float* out_re, float* out_im) {
        call_library(tqcv_stft, "stft", raw(), re.data(), im.data(), out_re, out_im, t, {realInput, normalize, hop_len, pad_mode, win_mode});
    });
}

std::tuple<Tensor, Tensor> Tqcv::stft(Tensor& input_real, Tensor& input_imag, bool realInput, bool normalize,
                                      int n_fft, int hop_len, int pad_mode, int win_mode) {
    require_stft();
    const Transform t = stft_shape(dims_of(input_real), dims_of(input_imag), n_fft, hop_len);
    const float* re = host_input(input_real);
    const float* im = host_input(input_imag);
    return tensor_result(stft_result_shape(t, hop_len), [&](float* out_re, float* out_im) {
        call_library(tqcv_stft, "stft", raw(), re, im, out_re, out_im, t, {realInput, normalize, hop_len, pad_mode, win_mode});
    });
}

Tqcv::SpectrumArrays Tqcv::istft(FloatArray input_real, FloatArray input_imag, bool realInput, bool normalize, int L,
                                 int hop_len, int pad_mode, int win_mode) {
    require_istft();
    const Dims re_dims = dims_of(input_real), im_dims = dims_of(input_imag);
    const auto not_3d = [&] {
        SPDLOG_ERROR("Both inputs must be 3D arrays. Real ndim: {}, Imaginary ndim: {}", re_dims.size(), im_dims.size());
        throw std::runtime_error("Both inputs must be 3D arrays.");
    };
    // The dimensions are compared before their number is checked; too few fail the latter.
    if (re_dims.size() < 3 || im_dims.size() < 3) not_3d();
    // Only the first three dimensions are compared; the log reads indices 0 to 2, which the size
    // check above guarantees exist.
    if (!std::equal(re_dims.begin(), re_dims.begin() + 3, im_dims.begin())) {
        SPDLOG_ERROR("Input shapes do not match. Real shape: ({}, {}, {}), Imaginary shape: ({}, {}, {})", re_dims[0],
                     re_dims[1], re_dims[2], im_dims[0], im_dims[1], im_dims[2]);
        throw std::invalid_argument("Input shapes do not match.");
    }
    if (re_dims.size() != 3 || im_dims.size() != 3) not_3d();
    const Transform t = istft_shape(re_dims, L, hop_len);
    const py::array_t<float> re = contiguous(input_real), im = contiguous(input_imag);
    // The outputs are real and imaginary arrays of shape [batch, L].
    return array_result({t.batch, L}, [&](float* out_re, float* out_im) {
        call_library(tqcv_istft, "istft", raw(), re.data(), im.data(), out_re, out_im, t, {realInput, normalize, hop_len, pad_mode, win_mode});
    });
}

std::tuple<Tensor, Tensor> Tqcv::istft(Tensor& input_real, Tensor& input_imag, bool realInput, bool normalize, int L,
                                       int hop_len, int pad_mode, int win_mode) {
    require_istft();
    const Dims re_dims = dims_of(input_real), im_dims = dims_of(input_imag);
    // Unlike the array form, a wrong dimension count here throws invalid_argument, and it is
    // checked before the shapes are compared in full.
    if (re_dims.size() != 3 || im_dims.size() != 3) {
        SPDLOG_ERROR("Both inputs must be 3D arrays. Real ndim: {}, Imaginary ndim: {}", re_dims.size(), im_dims.size());
        throw std::invalid_argument("Both inputs must be 3D arrays.");
    }
    if (re_dims != im_dims) fail<std::invalid_argument>("Both input arrays must have the same shape.");
    const Transform t = istft_shape(re_dims, L, hop_len);
    const float* re = host_input(input_real);
    const float* im = host_input(input_imag);
    return tensor_result({t.batch, L}, [&](float* out_re, float* out_im) {
        call_library(tqcv_istft, "istft", raw(), re, im, out_re, out_im, t, {realInput, normalize, hop_len, pad_mode, win_mode});
    });
}

}  // namespace kova
