#include "bind/registration.h"

namespace kova::bind {

void register_tool_functions(py::module_&) {}

}  // namespace kova::bind
