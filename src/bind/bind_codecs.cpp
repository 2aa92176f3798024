/*
 * Registers the decoder classes first and then the encoder class on the module.
 */
#include "bind/registration.h"

namespace kova::bind {

void register_codec_classes(py::module_& m) {
    register_decoder_classes(m);
    register_encoder_class(m);
}

}  // namespace kova::bind
