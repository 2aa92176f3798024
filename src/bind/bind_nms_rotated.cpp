/*
 * Exposes rotated-box non-maximum suppression as nms_rotated, with boxes, scores and threshold
 * also accepted as keyword arguments.
 */
#include <pybind11/stl.h>

#include "bind/registration.h"
#include "kova/nms_rotated.h"

namespace kova::bind {

void register_nms_rotated(py::module_& m) {
    m.def("nms_rotated", &nms_rotated, py::arg("boxes"), py::arg("scores"), py::arg("threshold"));
}

}  // namespace kova::bind
