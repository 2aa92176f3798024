#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "internal/gil_release.h"

namespace kova::bind {

// Holder deleter for objects whose destructor waits for worker threads: the
// interpreter lock is released while it waits, so other Python threads run on.
// During interpreter shutdown the lock is kept (it cannot be taken back then).
template <typename T>
struct DeleteWithoutGil {
    void operator()(T* object) const {
        if (object == nullptr) return;
        if (PyGILState_Check() && !_Py_IsFinalizing()) {
            detail::GilRelease release;
            delete object;
        } else {
            delete object;
        }
    }
};

}  // namespace kova::bind
