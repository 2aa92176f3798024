/*
 * Builds a network's caller-facing info record and its per-dimension stage maxima from a validated
 * declaration. The constructor moves the declaration in, then fills parallel vectors of names,
 * types, scales and per-stage shapes. It points the record's fields at those vectors' data. The
 * record's names are c_str() pointers into decl_, so the record is only usable while this object
 * lives.
 */
#include "network.h"

#include <algorithm>

namespace tqrt {

// Indexing follows the first stage's tensor count and ranks, and every stage is read at those
// sizes; for example, input dims {1,3} and {4,2} give {4,3}.
std::vector<Dims> max_over_stages(const std::vector<StageDecl>& stages, std::vector<Dims> StageDecl::*member) {
    std::vector<Dims> result = stages.front().*member;
    for (const auto& stage : stages)
        for (size_t t = 0; t < result.size(); ++t)
            for (size_t d = 0; d < result[t].size(); ++d)
                result[t][d] = std::max(result[t][d], (stage.*member)[t][d]);
    return result;
}

Network::Network(NetworkDecl decl, std::unique_ptr<Program> program)
    : decl_(std::move(decl)), program_(std::move(program)) {
    // Reads decl_ after the move, not the parameter, which has been moved from.
    max_inputs_ = max_over_stages(decl_.stages, &StageDecl::input_dims);
    max_outputs_ = max_over_stages(decl_.stages, &StageDecl::output_dims);
    build_info();
}

void Network::build_info() {
    // Index i of each name, type and scale vector is input i in declaration order.
    for (const auto& t : decl_.inputs) {
        input_names_.push_back(t.name.c_str());
        input_types_.push_back(t.dtype);
        input_scales_.push_back(t.scale);
    }
    for (const auto& t : decl_.outputs) {
        output_names_.push_back(t.name.c_str());
        output_types_.push_back(t.dtype);
        output_scales_.push_back(t.scale);
    }
    for (const auto& stage : decl_.stages) {
        stage_inputs_.emplace_back();
        for (const auto& dims : stage.input_dims) stage_inputs_.back().push_back(shape_of(dims));
        stage_outputs_.emplace_back();
        for (const auto& dims : stage.output_dims) stage_outputs_.back().push_back(shape_of(dims));
    }
    // Each stage record points at the shape arrays built above, one shape per tensor.
    for (size_t s = 0; s < decl_.stages.size(); ++s)
        stages_.push_back({stage_inputs_[s].data(), stage_outputs_[s].data()});

    // All record pointers refer to members, so none of these vectors may be resized after this.
    info_.name = decl_.name.c_str();
    info_.dynamic = decl_.dynamic;
    info_.input_count = static_cast<int>(decl_.inputs.size());
    info_.input_names = input_names_.data();
    info_.input_types = input_types_.data();
    info_.input_scales = input_scales_.data();
    info_.output_count = static_cast<int>(decl_.outputs.size());
    info_.output_names = output_names_.data();
    info_.output_types = output_types_.data();
    info_.output_scales = output_scales_.data();
    info_.stage_count = static_cast<int>(stages_.size());
    info_.stages = stages_.data();
}

}  // namespace tqrt
