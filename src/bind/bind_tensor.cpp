/*
 * Exposes Tensor to Python. A Tensor can be built from numpy arrays of four element types,
 * allocated from a shape and dtype, cut from ranges of another tensor, or made as a view that
 * aliases another tensor's memory. The methods copy data between host and device, fill and reshape
 * it, and read single elements through tensor_item, which picks the C type from dtype(). Because
 * of __len__ and __getitem__, Python can iterate a tensor element by element. pybind11 first tries
 * every overload without conversion, so an int32 array picks the int constructor rather than being
 * converted by the float one registered before it.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/registration.h"
#include "kova/status.h"
#include "kova/tensor.h"

namespace kova::bind {

namespace {

template <typename T>
T host_element(const Tensor& t, uint64_t index) {
    // index counts elements of T, not bytes; the caller has already checked it against size().
    return static_cast<const T*>(t.sys_data())[index];
}

// One element of the host memory as a Python number.
py::object tensor_item(Tensor& t, uint64_t index) {
    // Python's fallback iteration calls __getitem__ with 0, 1, 2, ... and stops at this
    // IndexError, so a tensor of size 6 yields six values.
    if (index >= static_cast<uint64_t>(t.size())) throw py::index_error("");
    // A tensor whose data lives only on the device has no host copy to read, so it raises here
    // instead of reading memory.
    if (t.sys_data() == nullptr) throw kova::MemoryError("Can not find System memory!");
    // Five dtypes are handled, and any other dtype raises TypeError. For example, a float32 tensor
    // returns a Python float and a uint8 tensor returns an int from 0 to 255.
    switch (t.dtype()) {
        case TQ_FLOAT32: return py::float_(host_element<float>(t, index));
        case TQ_INT8: return py::int_(host_element<int8_t>(t, index));
        case TQ_UINT8: return py::int_(host_element<uint8_t>(t, index));
        case TQ_INT32: return py::int_(host_element<int32_t>(t, index));
        case TQ_UINT32: return py::int_(host_element<uint32_t>(t, index));
        default: throw py::type_error("");
    }
}

template <typename T>
void add_numpy_constructors(py::class_<Tensor>& cls) {
    // The factory returns a raw pointer, and pybind11 takes ownership of the new Tensor.
    cls.def(py::init([](Handle handle, py::array_t<T>& data) { return new Tensor(handle, data); }),
            py::arg("handle"), py::arg("data"));
}

template <typename T>
void add_numpy_constructors_with_flags(py::class_<Tensor>& cls) {
    // own_sys_data has no default, while own_dev_data defaults to true.
    cls.def(py::init([](Handle handle, py::array_t<T>& data, bool own_sys_data, bool own_dev_data) {
                return new Tensor(handle, data, own_sys_data, own_dev_data);
            }),
            py::arg("handle"), py::arg("data"), py::arg("own_sys_data"), py::arg("own_dev_data") = true);
}

template <typename T>
void add_update_data(py::class_<Tensor>& cls) {
    cls.def("update_data", [](Tensor& t, py::array_t<T>& data) { t.update_data(data); });
}

}  // namespace

void register_tensor(py::module_& m) {
    py::class_<Tensor> cls(m, "Tensor");
    add_numpy_constructors<float>(cls);
    add_numpy_constructors<signed char>(cls);
    add_numpy_constructors<unsigned char>(cls);
    add_numpy_constructors<int>(cls);
    add_numpy_constructors_with_flags<float>(cls);
    add_numpy_constructors_with_flags<signed char>(cls);
    add_numpy_constructors_with_flags<unsigned char>(cls);
    add_numpy_constructors_with_flags<int>(cls);
    // Allocates from a shape and dtype. Both ownership flags default to false here, unlike the
    // array form.
    cls.def(py::init<const Handle&, const std::vector<int>&, tq_data_type_e, bool, bool>(), py::arg("handle"),
            py::arg("shape"), py::arg("dtype"), py::arg("own_sys_data") = false, py::arg("own_dev_data") = false);
    // Builds a tensor from per-dimension ranges of another tensor. d2d_flag defaults to true.
    cls.def(py::init<const Tensor&, const std::vector<std::pair<int, int>>&, bool>(), py::arg("tensor"),
            py::arg("ranges"), py::arg("d2d_flag") = true);
    // The view aliases the source's memory, so the source lives as long as the view.
    cls.def(py::init<const Tensor&, const std::vector<int>&, unsigned int, bool>(), py::arg("src"), py::arg("shape"),
            py::arg("offset"), py::arg("no_copy") = true, py::keep_alive<1, 2>(),
            "Create a tensor from another existing tensor. The created Tensor can reuse src's memory without copy.");

    // Wrapped in a lambda, so Python gets the shape as a list.
    cls.def("shape", [](const Tensor& t) { return t.shape(); });
    cls.def("reshape", &Tensor::reshape);
    cls.def("own_sys_data", [](Tensor& t) { return t.own_sys_data(); });
    cls.def("own_dev_data", [](Tensor& t) { return t.own_dev_data(); });
    cls.def("device_id", &Tensor::device_id);
    // Two asnumpy overloads: one keeps the tensor's own shape, the other takes a shape to
    // reinterpret the data with.
    cls.def("asnumpy", [](Tensor& t) { return t.asnumpy(); });
    cls.def("pysys_data", &Tensor::pysys_data);
    cls.def("asnumpy", [](Tensor& t, const std::vector<int>& shape) { return t.asnumpy(shape); });
    // update_data accepts seven element types, more than the constructors accept, so for example
    // an int16 array reaches the short form.
    add_update_data<float>(cls);
    add_update_data<signed char>(cls);
    add_update_data<unsigned char>(cls);
    add_update_data<int>(cls);
    add_update_data<unsigned int>(cls);
    add_update_data<short>(cls);
    add_update_data<unsigned short>(cls);
    // scale_from accepts only float arrays. scale_to optionally takes an output shape.
    cls.def("scale_from", [](Tensor& t, py::array_t<float>& data, float scale) { t.scale_from(data, scale); });
    cls.def("scale_to", [](Tensor& t, float scale) { return t.scale_to(scale); });
    cls.def("scale_to", [](Tensor& t, float scale, const std::vector<int>& shape) { return t.scale_to(scale, shape); });
    // Three overloads are chosen by argument count: all data, the first size elements, or a range
    // copied from src with offsets.
    cls.def("sync_s2d", [](Tensor& t) { t.sync_s2d(); }, "move all data from system to device");
    cls.def("sync_s2d", [](Tensor& t, int size) { t.sync_s2d(size); }, "move size data from system to device");
    cls.def(
        "sync_s2d", [](Tensor& t, Tensor& src, int offset_src, int offset_dst, int len) {
            t.sync_s2d(src, offset_src, offset_dst, len);
        },
        "copy size data from system to device");
    cls.def("sync_d2s", [](Tensor& t) { t.sync_d2s(); }, "move all data from device to system");
    cls.def("sync_d2s", [](Tensor& t, int size) { t.sync_d2s(size); }, "move size data from device to system");
    cls.def(
        "sync_d2s", [](Tensor& t, Tensor& src, int offset_src, int offset_dst, int len) {
            t.sync_d2s(src, offset_src, offset_dst, len);
        },
        "copy size data from device to system");
    cls.def("sync_d2d", &Tensor::sync_d2d, "copy size data from device to device");
    cls.def("sync_d2d_stride", &Tensor::sync_d2d_stride, "copy size data from device to device");
    // Any Python object is accepted and moved into memory_set as the fill value.
    cls.def("memory_set", [](Tensor& t, py::object value) { t.memory_set(std::move(value)); },
            "fill memory with a constant scalar");
    cls.def("zeros", &Tensor::zeros);
    cls.def("ones", &Tensor::ones);
    cls.def("dtype", &Tensor::dtype);
    cls.def("size", &Tensor::size);
    cls.def("element_size", &Tensor::element_size);
    cls.def("nbytes", &Tensor::nbytes);
    cls.def("is_dev_data_valid", &Tensor::is_dev_data_valid);
    cls.def("is_sys_data_valid", &Tensor::is_sys_data_valid);
    // Together with __len__, this gives flat indexing over all elements.
    cls.def("__getitem__", &tensor_item);
    // The length is size(), the same count __getitem__ checks against. For example, a 2x3 tensor
    // has length 6, not 2.
    cls.def("__len__", &Tensor::size);
    cls.def("dump_data", &Tensor::dump_data, py::arg("file_name"), py::arg("bin") = false, "dump tensor to file");
}

}  // namespace kova::bind
