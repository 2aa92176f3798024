#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

namespace kova::detail {

// Releases the interpreter lock for its scope when the calling thread holds it,
// so the same code serves Python callers and plain native callers. Every release of the lock
// in the module goes through it, also as pybind11's call guard.
class GilRelease {
public:
    GilRelease() {
        if (Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
    }
    // A thread that takes the lock back while the interpreter exits (a daemon thread) is ended by
    // an unwind that must not leave a destructor: it would terminate the process. Such a thread
    // stays here instead until the process is gone.
    ~GilRelease() {
        if (state_ == nullptr) return;
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            for (;;) pause();
        }
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

}  // namespace kova::detail
