#include "bind/registration.h"

namespace kova::bind {

void register_handle(py::module_&) {}

}  // namespace kova::bind
