#pragma once
// One loaded network: its declarations, the info record handed to callers, and its program.

#include <memory>
#include <string>
#include <vector>

#include "program.h"
#include "tensor_shape.h"

namespace tqrt {

struct TensorDecl {
    std::string name;
    tq_data_type_e dtype = TQ_FLOAT32;
    float scale = 1.0f;
};

struct StageDecl {
    std::vector<Dims> input_dims;
    std::vector<Dims> output_dims;
};

struct NetworkDecl {
    std::string name;
    bool dynamic = false;
    std::vector<TensorDecl> inputs;
    std::vector<TensorDecl> outputs;
    std::vector<StageDecl> stages;
};

// Per-tensor, per-dimension maximum over the stages of the given member (input_dims or output_dims).
std::vector<Dims> max_over_stages(const std::vector<StageDecl>& stages, std::vector<Dims> StageDecl::*member);

class Network {
public:
    // Takes a declaration that the model reader validated, and its program.
    Network(NetworkDecl decl, std::unique_ptr<Program> program);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    const NetworkDecl& decl() const { return decl_; }
    const Program& program() const { return *program_; }
    // The record callers read; its pointers refer to this object's storage.
    const tq_network_info_t* info() const { return &info_; }
    // Per-dimension maximum over the stages.
    const Dims& max_input_dims(size_t i) const { return max_inputs_[i]; }
    const Dims& max_output_dims(size_t i) const { return max_outputs_[i]; }

private:
    void build_info();

    NetworkDecl decl_;
    std::unique_ptr<Program> program_;
    std::vector<Dims> max_inputs_, max_outputs_;
    // Storage behind info_.
    std::vector<const char*> input_names_, output_names_;
    std::vector<tq_data_type_e> input_types_, output_types_;
    std::vector<float> input_scales_, output_scales_;
    std::vector<std::vector<tq_tensor_shape_t>> stage_inputs_, stage_outputs_;
    std::vector<tq_network_stage_t> stages_;
    tq_network_info_t info_{};
};

}  // namespace tqrt
