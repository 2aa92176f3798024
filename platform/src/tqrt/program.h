#pragma once
// A program computes a network's float outputs from its float inputs.

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tensor_shape.h"

namespace tqrt {

// Input of a program: float values in C order, borrowed for the duration of a run.
struct FloatInput {
    Dims dims;
    const float* data = nullptr;
};

// Output of a program: its shape and exactly that many float values in C order, valid while the
// consumer that receives it runs.
struct FloatOutput {
    Dims dims;
    const float* data = nullptr;
};

// Receives one output per network output; may throw, which ends the run with that exception.
using OutputConsumer = std::function<void(const std::vector<FloatOutput>&)>;

class Program {
public:
    virtual ~Program() = default;
    // Computes the outputs and hands them to `consume` (no copy of values the program holds).
    // Throws std::runtime_error with the reason when the computation fails. Safe to call from several
    // threads at once.
    virtual void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const = 0;
};

}  // namespace tqrt
