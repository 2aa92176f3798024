#pragma once

#include <pybind11/pybind11.h>

#include "cvwrapper/tqcv.h"

namespace kova::bind {

namespace py = pybind11;

// Rows of class Tqcv registered between the others, each group at its place in the method order.
void add_tqcv_add_weighted_rows(py::class_<Tqcv>& cls);     // image_add_weighted
void add_tqcv_nms_rows(py::class_<Tqcv>& cls);              // nms
void add_tqcv_transpose_rows(py::class_<Tqcv>& cls);        // transpose
void add_tqcv_blur_sobel_rows(py::class_<Tqcv>& cls);       // gaussian_blur, Sobel
void add_tqcv_vector_search_rows(py::class_<Tqcv>& cls);    // faiss_*
void add_tqcv_fourier_rows(py::class_<Tqcv>& cls);          // stft, istft, fft

}  // namespace kova::bind
