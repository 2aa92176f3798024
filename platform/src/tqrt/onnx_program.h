#pragma once
// Runs an ONNX graph with OpenVINO's CPU plugin.

#include <memory>
#include <string>
#include <vector>

#include "network.h"

namespace tqrt {

// Graph tensors behind the network's inputs and outputs, in declaration order.
struct GraphNames {
    std::vector<std::string> inputs, outputs;
};

// Reads the graph and compiles it at f32 precision with the emulated TPU's threads (compute_threads()), so
// that a launch never compiles: one compiled model per distinct stage of a static network, and one whose
// input dimensions range over [1, maximum over stages] for a dynamic network. Throws std::runtime_error
// when OpenVINO cannot read or compile the graph, when it lacks a named tensor, or when a stage's outputs
// have other element counts than the network declares.
std::unique_ptr<Program> make_onnx_program(const std::string& onnx, const GraphNames& names, const NetworkDecl& net);

}  // namespace tqrt
