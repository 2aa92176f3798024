#include "bind/registration.h"

namespace kova::bind {

void register_argmax_argmin(py::module_&) {}

}  // namespace kova::bind
