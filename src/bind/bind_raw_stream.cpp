#include "bind/registration.h"

namespace kova::bind {

void register_raw_stream_decoder(py::module_&) {}

}  // namespace kova::bind
