#include "bind/registration.h"

namespace kova::bind {

void register_encoder_class(py::module_&) {}

}  // namespace kova::bind
