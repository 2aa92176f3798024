#include "bind/registration.h"

namespace kova::bind {

void register_postprocessors(py::module_&) {}
void register_tpu_kernels(py::module_&) {}
void register_nms_rotated(py::module_&) {}

}  // namespace kova::bind
