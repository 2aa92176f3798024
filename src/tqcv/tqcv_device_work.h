#pragma once

// Device buffers, argument checks and numpy plumbing shared by the vector-search and spectral
// operations of the facade.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <pybind11/numpy.h>
#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include "kova/status.h"
#include "kova/tensor.h"

namespace kova::tqcv_support {

// Logs `message` at error level and throws it as E.
template <typename E>
[[noreturn]] void fail(const std::string& message) {
    SPDLOG_ERROR("{}", message);
    throw E(message);
}

// Logs `message` and throws E with the short text `what`.
template <typename E>
[[noreturn]] void fail(const std::string& message, const char* what) {
    SPDLOG_ERROR("{}", message);
    throw E(what);
}

// Device memory of one call, freed on every path. Failures are logged and thrown as
// KovaRuntimeError with the caller's text.
class DeviceBuffer {
public:
    DeviceBuffer(tq_handle_t handle, std::uint64_t bytes, const std::string& failure) : handle_(handle) {
        if (bytes == 0 || bytes > UINT_MAX ||
            tq_malloc_device_byte(handle, &mem_, static_cast<unsigned int>(bytes)) != 0) {
            fail<KovaRuntimeError>(failure);
        }
        allocated_ = true;
    }
    ~DeviceBuffer() {
        if (allocated_) tq_free_device(handle_, mem_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    const tq_mem_desc_t& mem() const { return mem_; }
    // Copies the buffer's size from `src` into it.
    void upload(const void* src, const std::string& failure) {
        if (tq_memcpy_s2d(handle_, mem_, const_cast<void*>(src)) != 0) fail<KovaRuntimeError>(failure);
    }
    // Copies the whole buffer into `dst`.
    void download(void* dst, const std::string& failure) const {
        if (tq_memcpy_d2s(handle_, dst, mem_) != 0) fail<KovaRuntimeError>(failure);
    }

private:
    tq_handle_t handle_;
    tq_mem_desc_t mem_{};
    bool allocated_ = false;
};

// count * ... as 64 bits; every count must be positive (checked by positive_counts first).
inline std::uint64_t product(std::initializer_list<int> counts) {
    std::uint64_t n = 1;
    for (int c : counts) n *= static_cast<std::uint64_t>(c);
    return n;
}

// Refuses a non-positive count before it reaches a size computation.
inline void positive_counts(const char* operation, std::initializer_list<std::pair<const char*, int>> counts) {
    for (const auto& [name, value] : counts) {
        if (value <= 0) fail<std::invalid_argument>(fmt::format("{}(): {} must be positive, got {}", operation, name, value));
    }
}

// A float32 or uint8 numpy argument, C-contiguous, with its element count checked against the
// count the operation will read. Must be made with the interpreter lock held.
template <typename T>
class HostArray {
public:
    HostArray(pybind11::array_t<T, pybind11::array::forcecast> array, const char* operation, const char* name,
              std::uint64_t needed) {
        if (!(array.flags() & pybind11::array::c_style)) {
            array = pybind11::module_::import("numpy").attr("ascontiguousarray")(
                array, sizeof(T) == 1 ? "uint8" : "float32");
        }
        array_ = std::move(array);
        if (static_cast<std::uint64_t>(array_.size()) < needed) {
            fail<std::invalid_argument>(
                fmt::format("{}(): {} holds {} values, the counts need {}", operation, name, array_.size(), needed));
        }
    }
    const T* data() const { return array_.data(); }

private:
    pybind11::array_t<T, pybind11::array::forcecast> array_;
};

// A new numpy array of `shape` holding `values` (lock held).
template <typename T>
pybind11::array_t<T> to_numpy(const std::vector<T>& values, std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<T> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A new host-only tensor of `shape` holding `values`.
template <typename T>
Tensor to_tensor(const std::vector<T>& values, const std::vector<int>& shape, tq_data_type_e dtype) {
    Tensor out(shape, dtype);
    std::copy(values.begin(), values.end(), static_cast<T*>(out.sys_data()));
    return out;
}

// The tensor's device memory, which must hold `bytes`; `message` is logged and KovaTQImageError
// "invalid argument" thrown when it has none, std::invalid_argument when it is too small.
inline tq_mem_desc_t device_input(Tensor& tensor, std::uint64_t bytes, const char* operation, const char* name,
                                  const std::string& message) {
    if (!tensor.is_dev_data_valid()) fail<KovaTQImageError>(message, "invalid argument");
    const tq_mem_desc_t mem = tensor.dev_data();
    if (mem.size < bytes) {
        fail<std::invalid_argument>(
            fmt::format("{}(): {} tensor holds {} bytes, the counts need {}", operation, name, mem.size, bytes));
    }
    return mem;
}

// An output tensor that must own device memory of exactly `bytes` (so that giving it the result's
// shape keeps that memory).
inline tq_mem_desc_t device_output(Tensor& tensor, std::uint64_t bytes, const char* operation, const char* name,
                                   const std::string& message) {
    if (!tensor.own_dev_data() || !tensor.is_dev_data_valid()) fail<KovaTQImageError>(message, "invalid argument");
    if (static_cast<std::uint64_t>(tensor.nbytes()) != bytes) {
        fail<std::invalid_argument>(fmt::format("{}(): {} tensor holds {} bytes, the result needs {}", operation,
                                                name, tensor.nbytes(), bytes));
    }
    return tensor.dev_data();
}

}  // namespace kova::tqcv_support
