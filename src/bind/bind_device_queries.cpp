/*
 * Exposes the device monitoring functions unchanged as module-level functions: board and chip
 * temperature, device status, available TPU count, and TPU, VPU and VPP utilization.
 */
#include "bind/registration.h"
#include "kova/device_monitor.h"

#include <pybind11/stl.h>

namespace kova::bind {

void register_device_query_functions(py::module_& m) {
    m.def("get_board_temp", &get_board_temp);
    m.def("get_chip_temp", &get_chip_temp);
    m.def("get_dev_stat", &get_dev_stat);
    m.def("get_available_tpu_num", &get_available_tpu_num);
    m.def("get_tpu_util", &get_tpu_util);
    m.def("get_vpu_util", &get_vpu_util);
    m.def("get_vpp_util", &get_vpp_util);
}

}  // namespace kova::bind
