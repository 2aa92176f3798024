/*
 * Sets the module's __version__ from the native library's version string and gives the module a
 * fixed docstring.
 */
#include "bind/registration.h"
#include "kova/log.h"

namespace kova::bind {

void register_module_attributes(py::module_& m) {
    char version[64] = {};
    get_kova_version(version);
    m.attr("__version__") = version;
    m.attr("__doc__") = "velmar inference module";
}

}  // namespace kova::bind
