#include "bind/registration.h"

namespace kova::bind {

void register_decoder_classes(py::module_&) {}

}  // namespace kova::bind
