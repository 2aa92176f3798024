#pragma once

#include <utility>

#include "internal/gil_release.h"

namespace kova::bind {

// Builds an object whose constructor may wait (opening a stream, a device or a network output) while
// other Python threads run. Only the native constructor runs without the interpreter lock: a call
// guard around py::init would also cover pybind11's registration of the new object, which must hold it.
template <typename T, typename... Args>
T* construct_without_gil(Args&&... args) {
    detail::GilRelease unlocked;
    return new T(std::forward<Args>(args)...);
}

}  // namespace kova::bind
