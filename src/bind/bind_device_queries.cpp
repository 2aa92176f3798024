#include "bind/registration.h"

namespace kova::bind {

void register_device_query_functions(py::module_&) {}

}  // namespace kova::bind
