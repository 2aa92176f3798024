#include "bind/registration.h"

namespace kova::bind {

void register_tensor_with_name(py::module_&) {}
void register_tensor_with_name_factories(py::module_&) {}

}  // namespace kova::bind
