/*
 * Checks a set of input shapes against a network's description and records them for a reshape. For
 * dynamic networks every dimension must lie between 1 and that input's maximum. For static
 * networks the shapes together must match one of the network's fixed stages exactly. In both cases
 * every network input must be present, unknown names are rejected, and each rank must equal the
 * rank of the maximum shape.
 */
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/engine_cc.h"
#include "kova/status.h"

namespace kova {

namespace {

// True only when the rank and every dimension are equal: [1,3,8] matches a stage shape of [1,3,8]
// but not [1,3,16] or [1,3].
bool stage_matches(const tq_tensor_shape_t& stage_shape, const std::vector<int>& shape) {
    if (stage_shape.dim_count != static_cast<int>(shape.size())) return false;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (stage_shape.dims[d] != shape[d]) return false;
    }
    return true;
}

}  // namespace

int Engine::Engine_CC::is_input_shape_valid(const std::string& graph_name, const ShapeMap& shapes) {
    const tq_network_info_t& info = network_info(graph_name);
    std::map<std::string, int> positions;
    for (int i = 0; i < info.input_count; ++i) positions[info.input_names[i]] = i;
    const bool dynamic = info.dynamic;
    const auto& max_shapes = max_input_shapes_.at(graph_name);

    // A static network runs one stage: the stages still possible after each input.
    std::vector<bool> candidates(info.stage_count, true);
    for (const auto& [name, shape] : shapes) {
        auto position = positions.find(name);
        if (position == positions.end()) {
            SPDLOG_ERROR("Bad input tensor '{}' for {}.", name, graph_name);
            throw KovaEngineError("bad input");
        }
        const std::vector<int>& max_shape = max_shapes.at(name);
        if (shape.size() != max_shape.size()) {
            SPDLOG_ERROR("Bad dimension of input tensor {} for {}, {}(N) vs {}(Y)", name, graph_name, shape.size(),
                         max_shape.size());
            throw KovaEngineError("bad input");
        }
        if (dynamic) {
            for (size_t d = 0; d < shape.size(); ++d) {
                if (shape[d] < 1 || shape[d] > max_shape[d]) {
                    SPDLOG_ERROR("Invalid value at dim {} for input tensor '{}': {}", d, name, shape[d]);
                    throw KovaEngineError("bad input");
                }
            }
            continue;
        }
        bool any = false;
        for (int s = 0; s < info.stage_count; ++s) {
            // Narrows the stages still possible, visiting inputs in name order. Take stage 0 with
            // a=[1,4], b=[1,2] and stage 1 with a=[2,4], b=[2,2]. Passing a=[1,4] and b=[2,2]
            // keeps only stage 0 after a, then clears it at b, so b throws even though it matches
            // stage 1 on its own.
            candidates[s] = candidates[s] && stage_matches(info.stages[s].input_shapes[position->second], shape);
            any = any || candidates[s];
        }
        if (!any) {
            SPDLOG_ERROR("Invalid shape for input tensor '{}': [{}]", name, fmt::join(shape, ", "));
            throw KovaEngineError("bad input");
        }
    }
    // Runs only after all given shapes pass, so a missing input is reported only when no given
    // shape fails first.
    for (const auto& entry : positions) {
        if (shapes.count(entry.first) == 0) {
            SPDLOG_ERROR("Missing input tensor '{}' for {}.", entry.first, graph_name);
            throw KovaEngineError("bad input");
        }
    }
    return 0;
}

// Validation throws before anything is recorded, so on failure input_shapes_ keeps its earlier
// entry and the graph is not reshaped.
int Engine::Engine_CC::reshape(const std::string& graph_name, const ShapeMap& shapes) {
    is_input_shape_valid(graph_name, shapes);
    input_shapes_[graph_name] = shapes;
    graph(graph_name).reshape();
    return 0;
}

}  // namespace kova
