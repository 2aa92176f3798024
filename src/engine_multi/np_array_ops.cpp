// Row-wise splitting and joining of float32 arrays, and their element count.
#include <climits>
#include <cstring>

#include "engine_multi/multi_engine_cc.h"
#include "internal/status_error.h"
#include "kova/multi_engine.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

namespace {

using ContiguousArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Gives a C-ordered float32 view or copy, or rethrows numpy's error.
ContiguousArray contiguous(const py::array_t<float>& array) {
    ContiguousArray result = ContiguousArray::ensure(array);
    if (!result) throw py::error_already_set();
    return result;
}

std::vector<py::ssize_t> shape_of(const py::array& array) {
    return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim());
}

}  // namespace

std::vector<py::array_t<float>> split_np_array(const py::array_t<float>& array, int n) {
    // An array without dimensions gets -1 rows, so it is never divisible.
    const py::ssize_t rows = array.ndim() == 0 ? -1 : array.shape(0);
    // n of 0 splits only an empty array; anything else would drop rows.
    const bool divisible = n > 0 ? rows >= 0 && rows % n == 0 : n == 0 && rows == 0;
    if (!divisible) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Batch Size not support!");
    std::vector<py::array_t<float>> pieces;
    if (n == 0) return pieces;

    const ContiguousArray source = contiguous(array);
    std::vector<py::ssize_t> shape = shape_of(source);
    // For example [6,3] split three ways gives pieces of [2,3], 6 values each.
    shape.front() = rows / n;
    // With rows divisible by n and the source C-ordered, each piece is one run of consecutive
    // values.
    const size_t piece_values = static_cast<size_t>(source.size()) / static_cast<size_t>(n);
    pieces.reserve(n);
    for (int i = 0; i < n; ++i) {
        py::array_t<float> piece(shape);
        // A piece holding no values skips the copy.
        if (piece_values != 0) std::memcpy(piece.mutable_data(), source.data() + i * piece_values, piece_values * sizeof(float));
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

py::array_t<float> merage_np_array(const std::vector<py::array_t<float>>& arrays) {
    if (arrays.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_IO_SHAPE, "Input np.array list must not empty!");
    const std::vector<py::ssize_t> first = shape_of(arrays.front());
    // An array without dimensions has no first axis to join along.
    if (first.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_IO_SHAPE, "Error shape!");
    for (const auto& array : arrays) {
        if (array.ndim() != static_cast<py::ssize_t>(first.size())) {
            KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_IO_SHAPE, "Input np.array list must has same dims!");
        }
        if (shape_of(array) != first) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_IO_SHAPE, "Input np.array list must has same shape!");
    }

    std::vector<py::ssize_t> shape = first;
    // Pieces are stacked along the first axis in list order; for example four [2,5] arrays give
    // [8,5].
    shape.front() *= static_cast<py::ssize_t>(arrays.size());
    py::array_t<float> joined(shape);
    const size_t values = static_cast<size_t>(arrays.front().size());
    float* dst = joined.mutable_data();
    for (const auto& array : arrays) {
        // Each part is made C-ordered before copying, so strided inputs still copy row by row.
        if (values != 0) std::memcpy(dst, contiguous(array).data(), values * sizeof(float));
        dst += values;
    }
    return joined;
}

int MultiEngine::MultiEngine_CC::get_nparray_length(const py::array& array) {
    // numpy keeps the product within its index type, so only the int can overflow.
    int64_t length = 1;
    // For example [2,3,4] gives 24; an array without dimensions keeps the starting value of 1.
    for (py::ssize_t i = 0; i < array.ndim(); ++i) length *= array.shape(i);
    if (length > INT_MAX) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_IO_SHAPE, "Array length {} does not fit an int!", length);
    return static_cast<int>(length);
}

}  // namespace kova
