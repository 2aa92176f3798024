#pragma once
// Builds the ONNX programs of one tqmodel load, compiling each distinct piece of work once.

#include <memory>
#include <string_view>
#include <vector>

#include <openvino/runtime/core.hpp>

#include "onnx_program.h"

namespace tqrt {

// The ONNX program of a network: the graph's bytes (within the loaded block) and the graph tensors it binds.
struct OnnxSource {
    std::string_view graph;
    GraphNames names;
};

// Each distinct graph (its bytes and the tensors bound to the network) is read once, and compiled once per
// distinct set of input shapes (a static stage's shapes, or a dynamic network's bounds); every network and stage
// that needs it shares that compiled model. Graphs are compiled at f32 precision with the emulated TPU's threads
// (compute_threads()) per run, so that a launch never compiles.
class OnnxCompiler {
public:
    OnnxCompiler();
    ~OnnxCompiler();
    OnnxCompiler(const OnnxCompiler&) = delete;
    OnnxCompiler& operator=(const OnnxCompiler&) = delete;

    // Declares a network that program() will build; declare every network of the load first. A compiled model
    // gets a stream for each network using it, as far as the host's cores allow, so that launches of networks
    // that share it still run side by side as they would on models of their own.
    void plan(const NetworkDecl& net, const OnnxSource& source);
    // The program of a planned network. Throws std::runtime_error when OpenVINO cannot read or compile the graph,
    // when it lacks a named tensor, or when a stage's outputs have other element counts than the network declares.
    std::unique_ptr<Program> program(const NetworkDecl& net, const OnnxSource& source);
    // Models compiled so far, and their streams as compiled.
    size_t compiled() const { return compiled_; }
    size_t streams() const { return streams_; }

private:
    struct Graph;
    Graph& graph(const OnnxSource& source);

    ov::Core core_;
    std::vector<std::unique_ptr<Graph>> graphs_;
    size_t compiled_ = 0;
    size_t streams_ = 0;
};

}  // namespace tqrt
