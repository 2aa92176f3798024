#include "bind/tqcv_rows.h"

namespace kova::bind {

void add_tqcv_add_weighted_rows(py::class_<Tqcv>&) {}
void add_tqcv_nms_rows(py::class_<Tqcv>&) {}
void add_tqcv_transpose_rows(py::class_<Tqcv>&) {}
void add_tqcv_blur_sobel_rows(py::class_<Tqcv>&) {}
void add_tqcv_vector_search_rows(py::class_<Tqcv>&) {}
void add_tqcv_fourier_rows(py::class_<Tqcv>&) {}

}  // namespace kova::bind
