/*
 * Fills every element of a tensor with one value. The raw-pattern overload writes the pattern over
 * device memory when there is any, else over host memory. The float overload converts a float into
 * the element's bit pattern. The Python overload takes a numpy scalar's first element and routes
 * it to one of the other two. zeros and ones go through the float route.
 */
#include <cstring>

#include "tensor/fill_pattern.h"
#include "tensor/tensor_cc.h"

namespace py = pybind11;

namespace kova {

namespace {

// Width of the fill pattern; 0 for a type outside the table.
int pattern_width(tq_data_type_e dtype) { return detail::dtype_size(dtype); }

template <typename T>
void fill_host(void* data, int64_t count, const void* value) {
    // Copying into a T lets value point at memory of any alignment or type.
    T pattern;
    std::memcpy(&pattern, value, sizeof(T));
    T* out = static_cast<T*>(data);
    for (int64_t i = 0; i < count; ++i) out[i] = pattern;
}

// The dtype name numpy gives the element type of each tensor type.
const char* numpy_name(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return "float32";
        case TQ_FLOAT16: return "float16";
        case TQ_INT32: return "int32";
        case TQ_INT16: return "int16";
        case TQ_INT8: return "int8";
        case TQ_UINT32: return "uint32";
        case TQ_UINT16: return "uint16";
        case TQ_UINT8: return "uint8";
        default: return "";
    }
}

}  // namespace

void Tensor::memory_set(void* value) {
    auto& t = *_impl;
    int width = pattern_width(t.dtype_);
    // A type with no width is logged but is still filled byte by byte on the device; on host
    // memory it falls to the default branch instead.
    if (width == 0) {
        SPDLOG_ERROR("Tensor dtype {} do not support memory_set.", static_cast<int>(t.dtype_));
        width = 1;
    }
    if (t.dev_valid()) {
        int ret = tq_memset_device_ext(t.raw(), value, width, t.dev_data_);
        if (ret != 0) SPDLOG_ERROR("tq_memset_device_ext failed, return={}", ret);
        // A host mapping shows the new values; other host memory is left as it is.
        if (t.sys_valid() && tq_mem_invalidate_device_mem(t.raw(), &t.dev_data_) != 0)
            SPDLOG_ERROR("tq_mem_invalidate_device_mem failed");
        return;
    }
    if (!t.sys_valid()) return;
    // On the host path, one pattern is written per element, with count being the byte size over
    // the width; for example, 96 bytes of int16 take 48 writes.
    const int64_t count = t.data_size_ / width;
    switch (pattern_width(t.dtype_)) {
        case 1: fill_host<uint8_t>(t.sys_data_, count, value); break;
        case 2: fill_host<uint16_t>(t.sys_data_, count, value); break;
        case 4: fill_host<uint32_t>(t.sys_data_, count, value); break;
        default: SPDLOG_ERROR("Tensor dtype {} do not support memory_set.", static_cast<int>(t.dtype_));
    }
}

void Tensor::memory_set(float value) {
    uint32_t pattern = 0;
    switch (_impl->dtype_) {
        case TQ_FLOAT32: std::memcpy(&pattern, &value, 4); break;
        case TQ_FLOAT16: pattern = fill::float_to_half_bits(value); break;
        case TQ_BFLOAT16: pattern = fill::float_to_bfloat16_bits(value); break;
        // Integer types keep the low bytes of the converted value, so an int32 result of -1
        // narrows to 0xFF, the int8 bit pattern of -1.
        case TQ_INT8: pattern = static_cast<uint8_t>(fill::truncate_to_int32(value)); break;
        case TQ_INT16: pattern = static_cast<uint16_t>(fill::truncate_to_int32(value)); break;
        case TQ_UINT8: pattern = static_cast<uint8_t>(fill::truncate_to_uint32(value)); break;
        case TQ_UINT16: pattern = static_cast<uint16_t>(fill::truncate_to_uint32(value)); break;
        case TQ_INT32: pattern = static_cast<uint32_t>(fill::truncate_to_int32(value)); break;
        case TQ_UINT32: pattern = fill::truncate_to_uint32(value); break;
        default:
            SPDLOG_ERROR("memory_set: Unsupported dtype {}.", static_cast<int>(_impl->dtype_));
            return;
    }
    // The pattern's low bytes are the element on this little-endian host.
    memory_set(static_cast<void*>(&pattern));
}

void Tensor::memory_set(py::object value) {
    py::array array;
    try {
        // A conversion failure is swallowed here and handled by the null check below, which clears
        // the Python error.
        array = py::array::ensure(value);
    } catch (py::error_already_set&) {
    }
    if (!array) {
        PyErr_Clear();
        SPDLOG_ERROR("The provided object is not a numpy scalar.");
        return;
    }
    // An array with several elements is logged but its first element is still used; an empty array
    // stops.
    if (array.size() != 1) {
        SPDLOG_ERROR("The provided object is not a numpy scalar.");
        if (array.size() == 0) return;
    }
    // The first element in C order, whatever the array's strides.
    py::array first = py::array::ensure(array.attr("reshape")(-1).attr("__getitem__")(py::slice(0, 1, 1)));
    first = py::array::ensure(py::module_::import("numpy").attr("ascontiguousarray")(first));
    const std::string name = py::str(array.dtype());
    const void* element = first.data();
    const tq_data_type_e dtype = _impl->dtype_;
    // An exact dtype match copies the element's bytes as they are; otherwise float32, float64 and
    // int64 go through the float overload.
    if (name == numpy_name(dtype)) {
        memory_set(const_cast<void*>(element));
    } else if (name == "float32") {
        memory_set(*static_cast<const float*>(element));
    } else if (name == "float64") {
        memory_set(static_cast<float>(*static_cast<const double*>(element)));
    } else if (name == "int64" && (dtype == TQ_INT32 || dtype == TQ_UINT32)) {
        uint32_t low = static_cast<uint32_t>(*static_cast<const int64_t*>(element));
        memory_set(static_cast<void*>(&low));
    } else if (name == "int64") {
        memory_set(static_cast<float>(*static_cast<const int64_t*>(element)));
    } else {
        SPDLOG_ERROR(
            "Input scalar 's dtype {} cannot be convert to tensor's dtype {}. Only support np.float32 conversion now.",
            name, static_cast<int>(dtype));
    }
}

void Tensor::zeros() { memory_set(0.0f); }

void Tensor::ones() { memory_set(1.0f); }

}  // namespace kova
