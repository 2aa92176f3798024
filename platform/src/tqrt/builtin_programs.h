#pragma once
// Programs with exactly known results, for tests of copies, quantisation, batching and splitting.

#include <memory>
#include <string>

#include "program.h"

namespace tqrt {

// Output i = input i.
std::unique_ptr<Program> make_identity_program();
// Output i = a * input i + b, elementwise.
std::unique_ptr<Program> make_affine_program(float a, float b);
// Output i has shape [N, 1]: the sum of every element of sample n of input i (N = first dimension).
std::unique_ptr<Program> make_sample_sum_program();
// One output: the elementwise sum of all inputs, which share one shape.
std::unique_ptr<Program> make_add_program();

}  // namespace tqrt
