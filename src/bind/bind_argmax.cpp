/*
 * Exposes argmax and argmin to Python, releasing the GIL for the length of each call.
 */
#include "bind/registration.h"
#include "cvwrapper/argmax.h"
#include "internal/gil_release.h"

namespace kova::bind {

void register_argmax_argmin(py::module_& m) {
    m.def("argmax", &argmax, py::call_guard<detail::GilRelease>());
    m.def("argmin", &argmin, py::call_guard<detail::GilRelease>());
}

}  // namespace kova::bind
