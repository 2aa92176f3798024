/*
 * Runs a network's compiled models. The program holds the shared Executables of one network and
 * picks the first whose fixed shapes match the inputs, or one with none. It leases an infer
 * request from that Executable's pool and binds the caller's float buffers without copying. It
 * runs the request and hands the outputs to the consumer while the request still holds them. Each
 * Executable resolves its tensors' ports once, in name order.
 */
#include "onnx_program.h"

#include "openvino_error.h"

namespace tqrt {

namespace {

Dims dims_from(const ov::Shape& shape) { return Dims(shape.begin(), shape.end()); }

class OnnxProgram final : public Program {
public:
    explicit OnnxProgram(std::vector<std::shared_ptr<Executable>> executables)
        : executables_(std::move(executables)) {}

    // Output data pointers refer to the request's tensors, so they are valid only during consume,
    // while the lease and tensors are alive.
    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        Executable& executable = executable_for(inputs);
        // keep() is reached only after a successful run; on any exception the lease is destroyed
        // without it.
        InferRequestPool::Lease lease(executable.requests);
        std::vector<ov::Tensor> tensors;
        std::vector<FloatOutput> outputs;
        try {
            ov::InferRequest& request = lease.request();
            // Inputs bind to ports by position, the network's declaration order.
            for (size_t i = 0; i < inputs.size(); ++i) {
                const ov::Shape shape(inputs[i].dims.begin(), inputs[i].dims.end());
                // Reads the input where it lies; OpenVINO never writes an input tensor.
                request.set_tensor(executable.inputs[i],
                                   ov::Tensor(ov::element::f32, shape, const_cast<float*>(inputs[i].data)));
            }
            // Not infer(): on a model of one thread, OpenVINO 2026.5's synchronous path loses the errors of
            // dynamic shape inference (a stale or empty output instead), and can crash after one.
            request.start_async();
            request.wait();
            for (const auto& port : executable.outputs) {
                tensors.push_back(request.get_tensor(port));
                // Dims come from the produced tensor, so a dynamic model reports the actual output
                // shape.
                outputs.push_back({dims_from(tensors.back().get_shape()), tensors.back().data<const float>()});
            }
        } catch (const std::exception& e) {
            // Errors while binding, running or reading become one runtime_error.
            throw std::runtime_error("ONNX inference failed: " + openvino_reason(e));
        }
        lease.keep();
        // Outside the try, so the consumer's own exceptions pass through unchanged.
        consume(outputs);
    }

private:
    // Executables are in stage order, so when shapes repeat the first one wins.
    Executable& executable_for(const std::vector<FloatInput>& inputs) const {
        for (const auto& executable : executables_)
            if (executable->serves_inputs(inputs)) return *executable;
        throw std::runtime_error("no compiled model serves these input shapes");  // the launch selected a stage
    }

    const std::vector<std::shared_ptr<Executable>> executables_;
};

}  // namespace

// Index i of inputs and outputs matches network tensor i, as run() relies on.
Executable::Executable(ov::CompiledModel compiled, const GraphNames& names, std::vector<Dims> shapes)
    : serves(std::move(shapes)), requests(compiled) {
    for (const auto& name : names.inputs) inputs.push_back(compiled.input(name));
    for (const auto& name : names.outputs) outputs.push_back(compiled.output(name));
}

// An empty list marks the dynamic model, which takes any shape. Otherwise each given input must
// equal its stored dims exactly.
bool Executable::serves_inputs(const std::vector<FloatInput>& given) const {
    if (serves.empty()) return true;
    for (size_t i = 0; i < given.size(); ++i)
        if (given[i].dims != serves[i]) return false;
    return true;
}

std::unique_ptr<Program> make_onnx_program(std::vector<std::shared_ptr<Executable>> executables) {
    return std::make_unique<OnnxProgram>(std::move(executables));
}

}  // namespace tqrt
