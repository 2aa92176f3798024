#include "bind/registration.h"

namespace kova::bind {

void register_pipelines(py::module_&) {}

}  // namespace kova::bind
