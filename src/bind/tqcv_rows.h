#pragma once

#include <pybind11/pybind11.h>

#include "cvwrapper/tqcv.h"

namespace kova::bind {

namespace py = pybind11;

// A member function of Tqcv with the given signature, to pick one overload.
template <typename R, typename... A>
using Method = R (Tqcv::*)(A...);

// The resize algorithm the Tqcv rows default to.
inline constexpr tqcv_resize_algorithm kNearest = TQCV_INTER_NEAREST;

// Rows of class Tqcv registered between the others, each group at its place in the method order.
void add_tqcv_add_weighted_rows(py::class_<Tqcv>& cls);     // image_add_weighted
void add_tqcv_nms_rows(py::class_<Tqcv>& cls);              // nms
void add_tqcv_transpose_rows(py::class_<Tqcv>& cls);        // transpose
void add_tqcv_blur_sobel_rows(py::class_<Tqcv>& cls);       // gaussian_blur, Sobel
void add_tqcv_vector_search_rows(py::class_<Tqcv>& cls);    // faiss_*
void add_tqcv_fourier_rows(py::class_<Tqcv>& cls);          // stft, istft, fft

}  // namespace kova::bind
