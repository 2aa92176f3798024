#include "bind/registration.h"

namespace kova::bind {

void register_image_classes(py::module_&) {}
void register_image_arrays(py::module_&) {}
void register_padding_and_tqcv(py::module_&) {}

}  // namespace kova::bind
