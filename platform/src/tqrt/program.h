#pragma once
// A program computes a network's float outputs from its float inputs.

#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "tensor_shape.h"

namespace tqrt {

// Input of a program: float values in C order, borrowed for the duration of a run.
struct FloatInput {
    Dims dims;
    const float* data = nullptr;
};

// Output of a program: its shape and a continuous CV_32F matrix holding exactly that many values.
struct FloatOutput {
    Dims dims;
    cv::Mat values;
};

class Program {
public:
    virtual ~Program() = default;
    // Fills one output per network output; throws std::runtime_error with the reason on failure.
    // Safe to call from several threads at once.
    virtual void run(const std::vector<FloatInput>& inputs, std::vector<FloatOutput>& outputs) const = 0;
};

// Builds the output holder: dims and a fresh continuous matrix of their element count.
FloatOutput make_output(const Dims& dims);

}  // namespace tqrt
