#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace kova::testing {

// One interpreter for the whole test binary: started before the first test, finished after
// the last, held by the main thread in which the tests run. Include this header in every
// test file that touches Python objects.
class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!Py_IsInitialized()) interpreter_ = std::make_unique<pybind11::scoped_interpreter>();
    }
    void TearDown() override { interpreter_.reset(); }

private:
    std::unique_ptr<pybind11::scoped_interpreter> interpreter_;
};

inline ::testing::Environment* const python_environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace kova::testing
