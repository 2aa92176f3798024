#include "onnx_compiler.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openvino/runtime/properties.hpp>

#include "onnx_graph.h"
#include "openvino_error.h"
#include "settings.h"

namespace tqrt {

namespace {

// Input shapes a model is compiled for: a static stage's, or any within a dynamic network's per-dimension maxima.
struct CompiledShapes {
    bool dynamic = false;
    std::vector<Dims> dims;

    bool operator==(const CompiledShapes& other) const { return dynamic == other.dynamic && dims == other.dims; }
};

// A model a network runs on, and the first stage that selects it (launches take the first stage with their shapes).
struct ModelUse {
    CompiledShapes shapes;
    size_t stage = 0;
};

// The models a network runs on: one for its bounds if dynamic, else one per distinct stage in stage order.
std::vector<ModelUse> models_of(const NetworkDecl& net) {
    if (net.dynamic) return {{{true, max_over_stages(net.stages, &StageDecl::input_dims)}, 0}};
    std::vector<ModelUse> uses;
    for (size_t s = 0; s < net.stages.size(); ++s) {
        CompiledShapes shapes{false, net.stages[s].input_dims};
        if (std::none_of(uses.begin(), uses.end(), [&](const ModelUse& use) { return use.shapes == shapes; }))
            uses.push_back({std::move(shapes), s});
    }
    return uses;
}

std::map<ov::Output<ov::Node>, ov::PartialShape> reshape_plan(ov::Model& model, const GraphNames& names,
                                                              const CompiledShapes& shapes) {
    std::map<ov::Output<ov::Node>, ov::PartialShape> by_port;
    for (size_t i = 0; i < shapes.dims.size(); ++i) {
        ov::PartialShape shape;
        for (int d : shapes.dims[i]) shape.push_back(shapes.dynamic ? ov::Dimension(1, d) : ov::Dimension(d));
        by_port[model.input(names.inputs[i])] = std::move(shape);
    }
    return by_port;
}

// Streams for the networks that use one model, each with the TPU's threads, within the host's cores (beyond them
// streams would only take threads from each other's runs).
int stream_count(size_t users, int threads_per_stream) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::max<size_t>(1, std::min(users, cores / static_cast<size_t>(threads_per_stream))));
}

// f32 always: on CPUs with bfloat16 units the plugin would otherwise compute at lower precision. Streams of the
// TPU's own threads, not pinned to cores, so several TPUs in one process share the host.
ov::AnyMap compile_settings(size_t users) {
    const int threads = compute_threads();
    const int streams = stream_count(users, threads);
    return {ov::hint::inference_precision(ov::element::f32),
            ov::hint::performance_mode(ov::hint::PerformanceMode::LATENCY), ov::num_streams(streams),
            ov::inference_num_threads(streams * threads), ov::hint::enable_cpu_pinning(false)};
}

// A static network's outputs take the declared shapes of its stage, which must hold what the graph computes.
void check_output_counts(const Executable& executable, const GraphNames& names, const StageDecl& stage, size_t s) {
    for (size_t o = 0; o < executable.outputs.size(); ++o) {
        const ov::Shape& shape = executable.outputs[o].get_shape();
        const Dims computed(shape.begin(), shape.end());
        uint64_t have = 0, want = 0;
        element_count(computed, have);
        element_count(stage.output_dims[o], want);
        if (have != want)
            throw std::runtime_error(fmt::format("stage {}: graph output '{}' has shape {}, the network declares {}",
                                                 s, names.outputs[o], dims_text(computed),
                                                 dims_text(stage.output_dims[o])));
    }
}

}  // namespace

struct OnnxCompiler::Graph {
    struct Compiled {
        CompiledShapes shapes;
        size_t users = 0;  // networks planned on it
        std::shared_ptr<Executable> executable;
    };

    bool is(const OnnxSource& source) const {
        return names == source.names && bytes.size() == source.graph.size() &&
               (bytes.data() == source.graph.data() || bytes == source.graph);
    }

    Compiled& compiled_for(const CompiledShapes& shapes) {
        for (auto& c : compiled)
            if (c.shapes == shapes) return c;
        compiled.push_back({shapes});
        return compiled.back();
    }

    std::string_view bytes;
    GraphNames names;
    std::shared_ptr<ov::Model> model;  // read when the first program needs it
    std::vector<Compiled> compiled;
};

OnnxCompiler::OnnxCompiler() = default;
OnnxCompiler::~OnnxCompiler() = default;

OnnxCompiler::Graph& OnnxCompiler::graph(const OnnxSource& source) {
    for (const auto& g : graphs_)
        if (g->is(source)) return *g;
    graphs_.push_back(std::make_unique<Graph>());
    graphs_.back()->bytes = source.graph;
    graphs_.back()->names = source.names;
    return *graphs_.back();
}

void OnnxCompiler::plan(const NetworkDecl& net, const OnnxSource& source) {
    Graph& g = graph(source);
    for (const auto& use : models_of(net)) ++g.compiled_for(use.shapes).users;
}

std::unique_ptr<Program> OnnxCompiler::program(const NetworkDecl& net, const OnnxSource& source) {
    Graph& g = graph(source);
    if (!g.model) g.model = read_onnx_graph(core_, std::string(source.graph), source.names);
    std::vector<std::shared_ptr<Executable>> executables;
    for (const auto& use : models_of(net)) {
        Graph::Compiled& c = g.compiled_for(use.shapes);
        const std::string where = use.shapes.dynamic ? "" : fmt::format("stage {}: ", use.stage);
        if (!c.executable) {
            try {
                const std::shared_ptr<ov::Model> model = g.model->clone();
                model->reshape(reshape_plan(*model, source.names, use.shapes));
                ov::CompiledModel compiled =
                    core_.compile_model(model, "CPU", compile_settings(std::max<size_t>(c.users, 1)));
                streams_ += static_cast<size_t>(compiled.get_property(ov::num_streams).num);
                c.executable = std::make_shared<Executable>(std::move(compiled), source.names,
                                                            use.shapes.dynamic ? std::vector<Dims>{} : use.shapes.dims);
            } catch (const ov::Exception& e) {
                throw std::runtime_error(where + "OpenVINO cannot compile the graph: " + openvino_reason(e));
            }
            ++compiled_;
        }
        // Of stages that share input shapes only the first is ever selected, so only its outputs are checked.
        if (!use.shapes.dynamic) check_output_counts(*c.executable, source.names, net.stages[use.stage], use.stage);
        executables.push_back(c.executable);
    }
    return make_onnx_program(std::move(executables));
}

}  // namespace tqrt
