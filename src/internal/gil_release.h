#pragma once

#include <Python.h>

namespace kova::detail {

// Releases the interpreter lock for its scope when the calling thread holds it,
// so the same code serves Python callers and plain native callers.
class GilRelease {
public:
    GilRelease() {
        if (Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
    }
    ~GilRelease() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

}  // namespace kova::detail
