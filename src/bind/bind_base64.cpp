#include "bind/registration.h"

namespace kova::bind {

void register_base64(py::module_&) {}

}  // namespace kova::bind
