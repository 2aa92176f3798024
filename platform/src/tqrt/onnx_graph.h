#pragma once
// An ONNX graph read by OpenVINO and bound to a network's tensors.

#include <memory>
#include <string>

#include <openvino/core/model.hpp>
#include <openvino/runtime/core.hpp>

#include "onnx_program.h"

namespace tqrt {

// Reads the ONNX bytes into a model whose parameters are exactly the named inputs and whose results are
// exactly the named outputs (an output may name any tensor of the graph), all float32 at the interface.
// Throws std::runtime_error naming the problem.
std::shared_ptr<ov::Model> read_onnx_graph(ov::Core& core, const std::string& onnx, const GraphNames& names);

}  // namespace tqrt
