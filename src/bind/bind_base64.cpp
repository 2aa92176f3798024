/*
 * Python bindings for the base64 coder. Byte strings and numpy arrays are copied into contiguous
 * buffers and passed on with a 32-bit length, and any non-zero status raises KovaDeviceError.
 * Decoding allocates the largest possible output, then trims it to the length the coder reports.
 */
#include <pybind11/numpy.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <string>

#include "bind/registration.h"
#include "kova/base64.h"
#include "kova/status.h"

namespace kova::bind {

namespace {

// A coder failure raises: the result would otherwise hold bytes the coder never wrote.
void check_coded(int status) {
    if (status != 0) {
        SPDLOG_ERROR("base64 coding through the vision library failed");
        throw KovaDeviceError("tqcv api fail");
    }
}

uint32_t byte_count(size_t n) {
    // The coder takes 32-bit lengths, so larger inputs are raised as ValueError.
    if (n > std::numeric_limits<uint32_t>::max()) throw py::value_error("input exceeds 4 GiB");
    return static_cast<uint32_t>(n);
}

py::bytes encode(Handle& handle, const void* data, size_t n) {
    std::string out;
    check_coded(base64_enc(handle, data, byte_count(n), out));
    return py::bytes(out);
}

py::bytes base64_encode(Handle& handle, py::bytes data) {
    const std::string input = data;
    return encode(handle, input.data(), input.size());
}

py::bytes base64_decode(Handle& handle, py::bytes data) {
    const std::string input = data;
    const uint32_t n = byte_count(input.size());
    // Sized for the largest result: 8 characters reserve 6 bytes, and "QQ==" reserves 3 bytes for
    // 1 decoded byte.
    std::string buffer(n / 4 * 3, '\0');
    uint32_t decoded = 0;
    check_coded(base64_dec(handle, input.data(), n, reinterpret_cast<unsigned char*>(buffer.data()), &decoded));
    // Only the bytes the coder reported are returned.
    return py::bytes(buffer.data(), decoded);
}

py::bytes base64_encode_array(Handle& handle, py::array array) {
    // Strided arrays are encoded through a contiguous copy of their elements.
    py::array values = py::module_::import("numpy").attr("ascontiguousarray")(array);
    // nbytes of the contiguous copy equals element count times item size.
    return encode(handle, values.data(), static_cast<size_t>(values.nbytes()));
}

template <typename T>
py::array get_ndarray(Handle& handle, const std::string& input) {
    const uint32_t n = byte_count(input.size());
    // The decoder writes every decoded byte, a trailing partial element included, before it is dropped.
    const size_t largest = static_cast<size_t>(n / 4) * 3;
    // Rounded up to whole elements: int32 with 8 input characters gives largest 6 and capacity 2
    // elements (8 bytes), so all 6 written bytes fit.
    const size_t capacity = (largest + sizeof(T) - 1) / sizeof(T);
    py::array_t<T> result(static_cast<py::ssize_t>(capacity));
    uint32_t decoded = 0;
    check_coded(base64_dec(handle, input.data(), n, reinterpret_cast<unsigned char*>(result.mutable_data()), &decoded));
    // A reported length beyond the buffer is raised as a device error.
    if (decoded > largest) throw KovaDeviceError("tqcv api fail");
    // A trailing partial element is dropped: 6 decoded bytes as int32 give 1 element.
    result.resize({static_cast<py::ssize_t>(decoded / sizeof(T))});
    return std::move(result);
}

py::array base64_decode_asarray(Handle& handle, py::bytes encode_arr_bytes, const std::string& array_type) {
    const std::string input = encode_arr_bytes;
    // The type name must match exactly; the binding's default is "uint8".
    if (array_type == "float") return get_ndarray<float>(handle, input);
    if (array_type == "uint8") return get_ndarray<uint8_t>(handle, input);
    if (array_type == "int8") return get_ndarray<int8_t>(handle, input);
    if (array_type == "int16") return get_ndarray<int16_t>(handle, input);
    if (array_type == "int32") return get_ndarray<int32_t>(handle, input);
    if (array_type == "int64") return get_ndarray<int64_t>(handle, input);
    SPDLOG_ERROR("ERROR array_type, supported [float,uint8,int8,int16,int32,int64] vs {}", array_type);
    throw KovaTQImageError("not supported");
}

}  // namespace

void register_base64(py::module_& m) {
    // Unlike argmax and argmin, these bindings keep the GIL held during coding.
    m.def("base64_encode", &base64_encode, "VELMAR base64 encoder");
    m.def("base64_decode", &base64_decode, "VELMAR base64 decoder");
    m.def("base64_encode_array", &base64_encode_array, "VELMAR base64 encoder");
    m.def("base64_decode_asarray", &base64_decode_asarray, py::arg("handle"), py::arg("encode_arr_bytes"),
          py::arg("array_type") = "uint8", "base64 decoder for numpy.array");
}

}  // namespace kova::bind
