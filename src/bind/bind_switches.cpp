/*
 * Exposes the global print, IO-dump, decoder-environment and log-level switches as module-level
 * functions.
 */
#include "bind/registration.h"
#include "cvwrapper/decoder.h"
#include "kova/log.h"

namespace kova::bind {

void register_switch_functions(py::module_& m) {
    m.def("set_print_flag", &set_print_flag);
    m.def("set_dump_io_flag", &set_dump_io_flag);
    m.def("set_decoder_env", &set_decoder_env);
}

void register_set_loglevel(py::module_& m) { m.def("set_loglevel", &set_loglevel); }

}  // namespace kova::bind
