#include "bind/registration.h"

namespace kova::bind {

void register_engine(py::module_&) {}

}  // namespace kova::bind
