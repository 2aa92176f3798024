#pragma once
// Runs ONNX graphs compiled by OpenVINO's CPU plugin.

#include <memory>
#include <string>
#include <vector>

#include <openvino/runtime/compiled_model.hpp>

#include "infer_request_pool.h"
#include "network.h"

namespace tqrt {

// Graph tensors behind the network's inputs and outputs, in declaration order.
struct GraphNames {
    std::vector<std::string> inputs, outputs;

    bool operator==(const GraphNames& other) const { return inputs == other.inputs && outputs == other.outputs; }
};

// One compiled model, the input shapes it serves (any within the network's bounds when empty), the ports of the
// network's tensors and the infer requests of its runs. The networks and stages of a load that bind the same
// graph the same way at the same shapes share one.
struct Executable {
    Executable(ov::CompiledModel compiled, const GraphNames& names, std::vector<Dims> shapes);

    bool serves_inputs(const std::vector<FloatInput>& given) const;

    const std::vector<Dims> serves;
    std::vector<ov::Output<const ov::Node>> inputs, outputs;
    mutable InferRequestPool requests;
};

// The program of one network over its compiled models: one per distinct stage of a static network, one for a
// dynamic network. A run takes the first that serves its input shapes.
std::unique_ptr<Program> make_onnx_program(std::vector<std::shared_ptr<Executable>> executables);

}  // namespace tqrt
