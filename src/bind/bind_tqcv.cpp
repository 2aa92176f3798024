#include "bind/registration.h"

namespace kova::bind {

void register_tqcv(py::module_&) {}
void register_tqcv_array_overloads(py::module_&) {}

}  // namespace kova::bind
