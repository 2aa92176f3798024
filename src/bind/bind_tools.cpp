/*
 * Exposes the model dry-run and the multi-TPU performance tools as underscore-prefixed module
 * functions.
 */
#include "bind/registration.h"
#include "kova/perf_tools.h"

#include <pybind11/stl.h>

namespace kova::bind {

void register_tool_functions(py::module_& m) {
    m.def("_dryrun", &model_dryrun);
    m.def("_perf", &multi_tpu_perf);
}

}  // namespace kova::bind
