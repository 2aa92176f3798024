#include "bind/registration.h"

namespace kova::bind {

void register_codec_classes(py::module_&) {}
void register_raw_stream_decoder(py::module_&) {}
void register_pipelines(py::module_&) {}
void register_decoder_images(py::module_&) {}

}  // namespace kova::bind
