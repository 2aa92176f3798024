#include "bind/registration.h"

namespace kova::bind {

void register_decoder_images(py::module_&) {}

}  // namespace kova::bind
