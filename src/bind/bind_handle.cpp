/*
 * Exposes the device handle, built from a device number, with its get_device_id, get_sn and
 * get_target getters.
 */
#include "bind/registration.h"
#include "kova/handle.h"

namespace kova::bind {

void register_handle(py::module_& m) {
    py::class_<Handle>(m, "Handle")
        .def(py::init<int>())
        .def("get_device_id", &Handle::get_device_id)
        .def("get_sn", &Handle::get_sn)
        .def("get_target", &Handle::get_target);
}

}  // namespace kova::bind
