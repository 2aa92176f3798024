#include "bind/registration.h"

namespace kova::bind {

void register_perf(py::module_&) {}

}  // namespace kova::bind
