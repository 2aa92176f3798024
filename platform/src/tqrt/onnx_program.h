#pragma once
// Runs an ONNX graph with OpenCV's dnn module on the CPU.

#include <memory>
#include <string>
#include <vector>

#include "program.h"

namespace tqrt {

// Parses the graph once (throws std::runtime_error when OpenCV cannot import it). The graph's tensors are
// addressed by name: input i of the network feeds graph input input_names[i], output i reads output_names[i].
std::unique_ptr<Program> make_onnx_program(std::vector<char> model, std::vector<std::string> input_names,
                                           std::vector<std::string> output_names);

}  // namespace tqrt
