/*
 * Exposes the multi-device engine, loaded from a model path onto a list of TPU ids. sys_out
 * defaults to true and the graph index to 0. Its two process forms take either a list of tensor
 * maps or one map of float arrays.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/delete_without_gil.h"
#include "bind/registration.h"
#include "kova/multi_engine.h"
#include "kova/tensor.h"

namespace kova::bind {

void register_multi_engine(py::module_& m) {
    using TensorMapList = std::vector<std::map<std::string, Tensor*>>;
    using ArrayMap = std::map<std::string, py::array_t<float>>;
    // The object is held in a unique_ptr with a DeleteWithoutGil deleter. take_ownership on the
    // tensor-map process makes Python delete each returned object when its wrapper is collected.
    py::class_<MultiEngine, std::unique_ptr<MultiEngine, DeleteWithoutGil<MultiEngine>>>(m, "MultiEngine")
        .def(py::init<const std::string&, std::vector<int>, bool, int>(), py::arg("tqmodel_path"),
             py::arg("tpu_ids"), py::arg("sys_out") = true, py::arg("graph_idx") = 0)
        .def("get_device_ids", &MultiEngine::get_device_ids)
        .def("get_graph_names", &MultiEngine::get_graph_names)
        .def("get_input_names", &MultiEngine::get_input_names)
        .def("get_output_names", &MultiEngine::get_output_names)
        .def("get_input_shape", &MultiEngine::get_input_shape)
        .def("get_output_shape", &MultiEngine::get_output_shape)
        .def("set_print_flag", &MultiEngine::set_print_flag)
        .def("set_print_time", &MultiEngine::set_print_time)
        // The result's tensors are new; Python owns each of them.
        .def("process", py::overload_cast<TensorMapList&>(&MultiEngine::process),
             py::return_value_policy::take_ownership)
        .def("process", py::overload_cast<ArrayMap&>(&MultiEngine::process));
}

}  // namespace kova::bind
