/*
 * Exposes the inference engine to Python. The engine creates tensor maps as raw pointers, and
 * these are turned into a dict of Python-owned Tensor objects keyed by name. Both tensor-map
 * process forms run without the interpreter lock. The numpy form keeps the lock and takes a map of
 * float arrays.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>

#include "bind/registration.h"
#include "internal/gil_release.h"
#include "kova/engine.h"
#include "kova/handle.h"
#include "kova/tensor.h"

namespace kova::bind {

namespace {

using namespace pybind11::literals;
using ShapeMap = std::map<std::string, std::vector<int>>;
using TensorMap = std::map<std::string, Tensor*>;
using ArrayMap = std::map<std::string, py::array_t<float, 16>>;

// Moves each created tensor into a new Python Tensor object; the emptied ones are freed here.
py::dict to_tensor_dict(std::map<std::string, Tensor*> created) {
    // Every pointer is put in a unique_ptr before any Python object is built. If a cast later
    // throws, all created tensors are still deleted.
    std::map<std::string, std::unique_ptr<Tensor>> owned;
    for (auto& [name, tensor] : created) owned[name].reset(tensor);
    py::dict result;
    // Each Tensor is move-constructed into a new value that Python owns. The moved-from native
    // object is deleted when the map goes out of scope. Dict keys follow the map's sorted order.
    for (auto& [name, tensor] : owned) result[py::str(name)] = py::cast(Tensor(std::move(*tensor)));
    return result;
}

}  // namespace

void register_engine(py::module_& m) {
    py::class_<Engine>(m, "Engine")
        .def(py::init<int>())
        .def(py::init<const Handle&>())
        .def(py::init<const std::string&, int, IOMode>())
        .def(py::init([](py::bytes bytes, int size, int dev_id, IOMode mode) {
            return std::make_unique<Engine>(bytes, size, dev_id, mode);
        }))
        .def("load", py::overload_cast<const std::string&>(&Engine::load))
        .def("load", [](Engine& engine, py::bytes bytes, int size) { return engine.load(bytes, size); })
        .def("get_handle", [](Engine& engine) { return Handle(engine.get_handle()); })
        .def("get_device_id", &Engine::get_device_id)
        .def("get_graph_names", &Engine::get_graph_names)
        .def("set_io_mode", &Engine::set_io_mode)
        .def("graph_is_dynamic", &Engine::graph_is_dynamic)
        .def("get_input_names", &Engine::get_input_names)
        .def("get_output_names", &Engine::get_output_names)
        .def("get_max_input_shapes", &Engine::get_max_input_shapes)
        .def("get_input_shape", &Engine::get_input_shape)
        .def("get_max_output_shapes", &Engine::get_max_output_shapes)
        .def("get_output_shape", &Engine::get_output_shape)
        .def("get_input_dtype", &Engine::get_input_dtype)
        .def("get_output_dtype", &Engine::get_output_dtype)
        .def("get_input_scale", &Engine::get_input_scale)
        .def("get_output_scale", &Engine::get_output_scale)
        .def(
            "create_input_tensors_map",
            [](Engine& engine, const std::string& graph_name, int create_mode) {
                // The engine receives create_mode exactly as given, or -1 when the caller omits
                // it. The output-map form below works the same way.
                return to_tensor_dict(engine.create_input_tensors_map(graph_name, create_mode));
            },
            "graph_name"_a, "create_mode"_a = -1)
        .def(
            "create_output_tensors_map",
            [](Engine& engine, const std::string& graph_name, int create_mode) {
                return to_tensor_dict(engine.create_output_tensors_map(graph_name, create_mode));
            },
            "graph_name"_a, "create_mode"_a = -1)
        .def(
            "process",
            [](Engine& engine, const std::string& graph_name, TensorMap input, TensorMap output,
               std::vector<int> core_list) { engine.process(graph_name, input, output, std::move(core_list)); },
            "graph_name"_a, "input"_a, "output"_a, "core_list"_a = std::vector<int>{},
            py::call_guard<detail::GilRelease>())
        .def(
            "process",
            [](Engine& engine, const std::string& graph_name, TensorMap input, ShapeMap input_shapes,
               TensorMap output, std::vector<int> core_list) {
                // This form passes a map from input name to its dimension list between the inputs
                // and the outputs. core_list is an empty vector when omitted.
                engine.process(graph_name, input, input_shapes, output, std::move(core_list));
            },
            "graph_name"_a, "input"_a, "input_shapes"_a, "output"_a, "core_list"_a = std::vector<int>{},
            py::call_guard<detail::GilRelease>())
        .def(
            "process",
            [](Engine& engine, const std::string& graph_name, ArrayMap input_tensors, std::vector<int> core_list) {
                // Flag 16 is py::array::forcecast, so input arrays of another dtype are converted
                // to float rather than refused. This form keeps the interpreter lock while the
                // engine runs.
                return engine.process(graph_name, input_tensors, std::move(core_list));
            },
            "graph_name"_a, "input_tensors"_a, "core_list"_a = std::vector<int>{});
}

}  // namespace kova::bind
