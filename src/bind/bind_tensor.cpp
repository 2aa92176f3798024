#include "bind/registration.h"

namespace kova::bind {

void register_tensor(py::module_&) {}

}  // namespace kova::bind
