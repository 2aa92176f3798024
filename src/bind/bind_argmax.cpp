#include "bind/registration.h"
#include "cvwrapper/argmax.h"

namespace kova::bind {

void register_argmax_argmin(py::module_& m) {
    m.def("argmax", &argmax, py::call_guard<py::gil_scoped_release>());
    m.def("argmin", &argmin, py::call_guard<py::gil_scoped_release>());
}

}  // namespace kova::bind
