/*
 * Exposes TensorPTRWithName records and ReleaseTensorPtr, which runs without the interpreter lock.
 * It also exposes CreateTensorPTRWithName for four array element types: each allocates a Tensor
 * from the array and hands the pointer to a new record. get_data refuses a record whose pointer
 * has been cleared by a push or kernel call; otherwise it returns a Tensor copy-constructed from
 * the record's tensor.
 */
#include <pybind11/numpy.h>

#include <memory>

#include "bind/registration.h"
#include "internal/gil_release.h"
#include "kova/status.h"
#include "kova/tensor_with_name.h"

namespace kova::bind {

namespace {

template <typename T>
void add_factory(py::module_& m) {
    m.def(
        "CreateTensorPTRWithName",
        [](const std::string& name, Handle handle, py::array_t<T>& data, bool own_sys_data, bool own_dev_data) {
            // Defaults are own_sys_data false and own_dev_data true, the reverse of the
            // shape-based Tensor constructor.
            auto tensor = std::make_unique<Tensor>(handle, data, own_sys_data, own_dev_data);
            // release() gives up the unique_ptr's ownership, so from here the record holds the
            // only pointer to the Tensor.
            return TensorPTRWithName(name, tensor.release());
        },
        py::arg("name"), py::arg("handle"), py::arg("data"), py::arg("own_sys_data") = false,
        py::arg("own_dev_data") = true);
}

}  // namespace

void register_tensor_with_name(py::module_& m) {
    py::class_<TensorPTRWithName>(m, "TensorPTRWithName")
        .def("get_name", [](const TensorPTRWithName& p) { return p.name; })
        .def("get_data", [](const TensorPTRWithName& p) {
            // A released record has no tensor left to copy.
            if (p.data == nullptr) throw KovaTensorError("invalid Tensor");
            // Python gets its own Tensor object built by the copy constructor, separate from the
            // record's pointer.
            return Tensor(*p.data);
        });
    m.def("ReleaseTensorPtr", &ReleaseTensorPtr, py::call_guard<detail::GilRelease>());
}

void register_tensor_with_name_factories(py::module_& m) {
    add_factory<float>(m);
    add_factory<signed char>(m);
    add_factory<unsigned char>(m);
    add_factory<int>(m);
}

}  // namespace kova::bind
