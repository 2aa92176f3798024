#include "bind/registration.h"

namespace kova::bind {

void register_trackers(py::module_&) {}

}  // namespace kova::bind
