#include "onnx_program.h"

#include <map>

#include <fmt/format.h>
#include <openvino/runtime/properties.hpp>

#include "infer_request_pool.h"
#include "onnx_graph.h"
#include "openvino_error.h"
#include "settings.h"

namespace tqrt {

namespace {

using Port = ov::Output<const ov::Node>;

Dims dims_from(const ov::Shape& shape) { return Dims(shape.begin(), shape.end()); }

// f32 always: on CPUs with bfloat16 units the plugin would otherwise compute at lower precision. One
// stream of the TPU's own threads, not pinned to cores, so several TPUs in one process share the host.
ov::AnyMap compile_settings() {
    return {ov::hint::inference_precision(ov::element::f32),
            ov::hint::performance_mode(ov::hint::PerformanceMode::LATENCY), ov::num_streams(1),
            ov::inference_num_threads(compute_threads()), ov::hint::enable_cpu_pinning(false)};
}

// One compiled model, the input shapes it serves (any within the network's bounds when empty) and the
// ports of the network's tensors.
struct Executable {
    Executable(ov::CompiledModel compiled, const GraphNames& names, std::vector<Dims> shapes)
        : serves(std::move(shapes)), requests(compiled) {
        for (const auto& name : names.inputs) inputs.push_back(compiled.input(name));
        for (const auto& name : names.outputs) outputs.push_back(compiled.output(name));
    }

    bool serves_inputs(const std::vector<FloatInput>& given) const {
        if (serves.empty()) return true;
        for (size_t i = 0; i < given.size(); ++i)
            if (given[i].dims != serves[i]) return false;
        return true;
    }

    const std::vector<Dims> serves;
    std::vector<Port> inputs, outputs;
    mutable InferRequestPool requests;
};

class OnnxProgram final : public Program {
public:
    explicit OnnxProgram(std::vector<std::unique_ptr<Executable>> executables)
        : executables_(std::move(executables)) {}

    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        Executable& executable = executable_for(inputs);
        InferRequestPool::Lease lease(executable.requests);
        std::vector<ov::Tensor> tensors;
        std::vector<FloatOutput> outputs;
        try {
            ov::InferRequest& request = lease.request();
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
            for (const Port& port : executable.outputs) {
                tensors.push_back(request.get_tensor(port));
                outputs.push_back({dims_from(tensors.back().get_shape()), tensors.back().data<const float>()});
            }
        } catch (const std::exception& e) {
            throw std::runtime_error("ONNX inference failed: " + openvino_reason(e));
        }
        lease.keep();
        consume(outputs);
    }

private:
    Executable& executable_for(const std::vector<FloatInput>& inputs) const {
        for (const auto& executable : executables_)
            if (executable->serves_inputs(inputs)) return *executable;
        throw std::runtime_error("no compiled model serves these input shapes");  // the launch selected a stage
    }

    const std::vector<std::unique_ptr<Executable>> executables_;
};

ov::CompiledModel compile(ov::Core& core, const ov::Model& graph, const GraphNames& names,
                          const std::vector<ov::PartialShape>& shapes) {
    const std::shared_ptr<ov::Model> model = graph.clone();
    std::map<ov::Output<ov::Node>, ov::PartialShape> by_port;
    for (size_t i = 0; i < shapes.size(); ++i) by_port[model->input(names.inputs[i])] = shapes[i];
    model->reshape(by_port);
    return core.compile_model(model, "CPU", compile_settings());
}

// A static network's outputs take the declared shapes of its stage, which must hold what the graph computes.
void check_output_counts(const Executable& executable, const GraphNames& names, const StageDecl& stage, size_t s) {
    for (size_t o = 0; o < executable.outputs.size(); ++o) {
        const Dims computed = dims_from(executable.outputs[o].get_shape());
        uint64_t have = 0, want = 0;
        element_count(computed, have);
        element_count(stage.output_dims[o], want);
        if (have != want)
            throw std::runtime_error(fmt::format("stage {}: graph output '{}' has shape {}, the network declares {}",
                                                 s, names.outputs[o], dims_text(computed),
                                                 dims_text(stage.output_dims[o])));
    }
}

std::vector<std::unique_ptr<Executable>> compile_static(ov::Core& core, const ov::Model& graph,
                                                        const GraphNames& names, const NetworkDecl& net) {
    std::vector<std::unique_ptr<Executable>> executables;
    for (size_t s = 0; s < net.stages.size(); ++s) {
        const StageDecl& stage = net.stages[s];
        bool seen = false;  // launches select the first stage with these input shapes
        for (const auto& executable : executables) seen = seen || executable->serves == stage.input_dims;
        if (seen) continue;
        std::vector<ov::PartialShape> shapes;
        for (const Dims& dims : stage.input_dims) shapes.emplace_back(ov::Shape(dims.begin(), dims.end()));
        executables.push_back(
            std::make_unique<Executable>(compile(core, graph, names, shapes), names, stage.input_dims));
        check_output_counts(*executables.back(), names, stage, s);
    }
    return executables;
}

std::unique_ptr<Executable> compile_dynamic(ov::Core& core, const ov::Model& graph, const GraphNames& names,
                                            const NetworkDecl& net) {
    std::vector<ov::PartialShape> shapes;
    for (const Dims& max : max_over_stages(net.stages, &StageDecl::input_dims)) {
        ov::PartialShape shape;
        for (int d : max) shape.push_back(ov::Dimension(1, d));
        shapes.push_back(std::move(shape));
    }
    return std::make_unique<Executable>(compile(core, graph, names, shapes), names, std::vector<Dims>{});
}

}  // namespace

std::unique_ptr<Program> make_onnx_program(const std::string& onnx, const GraphNames& names, const NetworkDecl& net) {
    ov::Core core;
    const std::shared_ptr<ov::Model> graph = read_onnx_graph(core, onnx, names);
    std::vector<std::unique_ptr<Executable>> executables;
    try {
        if (net.dynamic)
            executables.push_back(compile_dynamic(core, *graph, names, net));
        else
            executables = compile_static(core, *graph, names, net);
    } catch (const ov::Exception& e) {
        throw std::runtime_error("OpenVINO cannot compile the graph: " + openvino_reason(e));
    }
    return std::make_unique<OnnxProgram>(std::move(executables));
}

}  // namespace tqrt
