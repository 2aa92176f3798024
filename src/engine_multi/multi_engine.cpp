/*
 * MultiEngine forwards every call to its MultiEngine_CC implementation, which owns one Engine per
 * device. Graph, name, shape, scale and dtype queries are answered by the first device's engine
 * through ask_first_engine. The two process overloads hand whole batches to the implementation.
 * The destructor is defaulted here, where MultiEngine_CC is a complete type, as std::unique_ptr
 * requires.
 */
#include "kova/multi_engine.h"

#include "engine_multi/multi_engine_cc.h"

namespace kova {

// The implementation checks the device ids, loads the model on each device and starts the worker
// threads, so construction throws if any of these fails.
MultiEngine::MultiEngine(const std::string& tqmodel_path, std::vector<int> tpu_ids, bool sys_out, int graph_idx)
    : _impl(std::make_unique<MultiEngine_CC>(tqmodel_path, tpu_ids, sys_out, graph_idx)) {}

MultiEngine::~MultiEngine() = default;

std::vector<int> MultiEngine::get_device_ids() { return _impl->get_device_ids(); }

std::vector<std::string> MultiEngine::get_graph_names() {
    // Only the first engine is asked; every engine loads the same model file.
    return _impl->ask_first_engine([](Engine& e) { return e.get_graph_names(); });
}

std::vector<std::string> MultiEngine::get_input_names(const std::string& graph_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_input_names(graph_name); });
}

std::vector<std::string> MultiEngine::get_output_names(const std::string& graph_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_output_names(graph_name); });
}

std::vector<int> MultiEngine::get_input_shape(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_input_shape(graph_name, tensor_name); });
}

std::vector<int> MultiEngine::get_output_shape(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_output_shape(graph_name, tensor_name); });
}

float MultiEngine::get_input_scale(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_input_scale(graph_name, tensor_name); });
}

tq_data_type_e MultiEngine::get_input_dtype(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->ask_first_engine([&](Engine& e) { return e.get_input_dtype(graph_name, tensor_name); });
}

void MultiEngine::set_print_flag(bool print_flag) { _impl->set_print_flag(print_flag); }

void MultiEngine::set_print_time(bool print_time) { _impl->set_print_time(print_time); }

std::vector<std::map<std::string, Tensor*>> MultiEngine::process(
    std::vector<std::map<std::string, Tensor*>>& input_tensors) {
    return _impl->process(input_tensors);
}

std::map<std::string, pybind11::array_t<float>> MultiEngine::process(
    std::map<std::string, pybind11::array_t<float>>& input_tensors) {
    return _impl->process(input_tensors);
}

}  // namespace kova
