/*
 * Exposes the performance runner, built from a model path, TPU ids and a maximum queue size. By
 * default it uses SYSO mode, two threads and free_input set to false. PushTensor and GetResult run
 * under a GilRelease guard, so other Python threads can proceed during those calls. SetEnd and the
 * getters keep the lock.
 */
#include <pybind11/stl.h>

#include "bind/delete_without_gil.h"
#include "bind/registration.h"
#include "internal/gil_release.h"
#include "kova/perf.h"

namespace kova::bind {

void register_perf(py::module_& m) {
    py::class_<Perf, std::unique_ptr<Perf, DeleteWithoutGil<Perf>>>(m, "Perf")
        .def(py::init<const std::string&, std::vector<int>, int, IOMode, int, bool>(), py::arg("tqmodel_path"),
             py::arg("tpu_ids"), py::arg("max_que_size"), py::arg("mode") = SYSO, py::arg("thread_count") = 2,
             py::arg("free_input") = false)
        // The records are copied before the lock is released; the tensors are not touched by Python meanwhile.
        .def("PushTensor", &Perf::PushTensor, py::call_guard<detail::GilRelease>())
        .def("SetEnd", &Perf::SetEnd)
        .def("get_graph_names", &Perf::get_graph_names)
        .def("get_input_names", &Perf::get_input_names)
        .def("get_output_names", &Perf::get_output_names)
        .def("get_input_shape", &Perf::get_input_shape)
        .def("get_input_scale", &Perf::get_input_scale)
        .def("get_input_dtype", &Perf::get_input_dtype)
        .def("GetResult", &Perf::GetResult, py::call_guard<detail::GilRelease>());
}

}  // namespace kova::bind
