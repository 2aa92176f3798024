/*
 * Imports ONNX bytes with OpenVINO and fits the model's interface to a network's named tensors.
 * Graph parameters and the network's input names must match one to one. Each named output tensor
 * becomes a result, and every other result is dropped. A pre/post-processing step then sets every
 * input and output to float32. Problems are thrown as std::runtime_error naming the tensor.
 */
#include "onnx_graph.h"

#include <algorithm>
#include <stdexcept>

#include <openvino/core/preprocess/pre_post_process.hpp>

#include "openvino_error.h"

namespace tqrt {

namespace {

// A port may carry several tensor names; any one of them in the list counts.
template <typename Port>
bool named(const Port& port, const std::vector<std::string>& names) {
    const auto& own = port.get_names();
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return own.count(name) > 0; });
}

template <typename Ports>
bool has_port_named(const Ports& ports, const std::string& name) {
    return std::any_of(ports.begin(), ports.end(), [&](const auto& port) { return port.get_names().count(name) > 0; });
}

// Two checks: every graph parameter must be claimed by some name, and every name must match a
// parameter exactly once; names {"x","x"} fail at the second "x".
void check_inputs(const ov::Model& model, const std::vector<std::string>& names) {
    for (const auto& port : model.inputs())
        if (!named(port, names))
            throw std::runtime_error("graph input '" + port.get_any_name() + "' is fed by no input of the network");
    for (auto name = names.begin(); name != names.end(); ++name) {
        if (!has_port_named(model.inputs(), *name)) throw std::runtime_error("graph has no input '" + *name + "'");
        // Searches only the names before the current one, so the error comes at the repeat.
        if (std::find(names.begin(), name, *name) != name)
            throw std::runtime_error("graph input '" + *name + "' is fed by two inputs of the network");
    }
}

// Results for the named tensors that are not graph outputs yet; results nobody reads go, so that
// OpenVINO leaves out what only they need.
void bind_outputs(ov::Model& model, const std::vector<std::string>& names) {
    // A name already on a graph output needs no new result; add_output throws for a name the model
    // lacks.
    for (const auto& name : names) {
        if (has_port_named(model.outputs(), name)) continue;
        try {
            model.add_output(name);
        } catch (const ov::Exception&) {
            throw std::runtime_error("graph has no tensor '" + name + "'");
        }
    }
    const ov::ResultVector results = model.get_results();  // a copy: removal changes the model's list
    // Drops graph outputs the network does not bind as well.
    for (const auto& result : results)
        if (!named(result->output(0), names)) model.remove_result(result);
}

}  // namespace

std::shared_ptr<ov::Model> read_onnx_graph(ov::Core& core, const std::string& onnx, const GraphNames& names) {
    std::shared_ptr<ov::Model> model;
    try {
        model = core.read_model(onnx, ov::Tensor());
    } catch (const std::exception& e) {
        throw std::runtime_error("ONNX graph cannot be imported: " + openvino_reason(e));
    }
    // Inputs are checked and outputs bound before the interface is fixed, so the processor sees
    // the final parameters and results.
    check_inputs(*model, names.inputs);
    bind_outputs(*model, names.outputs);
    // Programs take and give float32; OpenVINO converts other element types at the graph's edges.
    ov::preprocess::PrePostProcessor interface(model);
    for (size_t i = 0; i < model->inputs().size(); ++i)
        interface.input(i).tensor().set_element_type(ov::element::f32);
    for (size_t o = 0; o < model->outputs().size(); ++o)
        interface.output(o).tensor().set_element_type(ov::element::f32);
    return interface.build();
}

}  // namespace tqrt
