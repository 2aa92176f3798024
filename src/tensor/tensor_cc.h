#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <vector>

#include "internal/dtype.h"
#include "kova/handle.h"
#include "kova/log.h"
#include "kova/status.h"
#include "kova/tensor.h"

namespace kova {

// All state of a tensor. Its destructor releases what the tensor owns, so a
// constructor that throws half-way leaves nothing allocated.
class Tensor::Tensor_CC {
public:
    Handle handle_;
    tq_data_type_e dtype_ = TQ_FLOAT32;
    int device_id_ = -1;
    std::vector<int> shape_;
    bool own_sys_data_ = false;
    bool sys_data_mapped_ = false;
    bool own_dev_data_ = false;
    void* sys_data_ = nullptr;
    tq_mem_desc_t dev_data_{};
    int64_t data_size_ = 0;

    Tensor_CC() = default;
    Tensor_CC(const Tensor_CC&) = delete;
    Tensor_CC& operator=(const Tensor_CC&) = delete;
    ~Tensor_CC() { release(); }

    tq_handle_t raw() const { return handle_.data(); }
    int esize() const { return detail::dtype_size(dtype_); }
    int64_t count() const { return element_count(shape_); }
    bool sys_valid() const { return sys_data_ != nullptr; }
    bool dev_valid() const {
        return tq_mem_get_device_addr(dev_data_) != 0 && tq_mem_get_device_size(dev_data_) != 0;
    }
    unsigned long long dev_addr() const { return tq_mem_get_device_addr(dev_data_); }

    // Releases owned memory and drops borrowed references.
    void release();
    // Device memory of `bytes` (heap mask 7) into dev_data_; throws KovaRuntimeError(`fail_text`).
    void alloc_device(int64_t bytes, const char* fail_log, const char* fail_text);
    // Zero-fills dev_data_ with a 4-byte pattern when the size allows, else 1 byte.
    void zero_device();
    // Maps dev_data_ as the host memory.
    void map_device(const char* fail_log);
    // Unmaps a host mapping of dev_data_; throws when `throw_on_fail`.
    void unmap_host(bool throw_on_fail);

    // Product of the dimensions in 64 bits (1 for an empty shape); -1 for a negative dimension or overflow.
    static int64_t element_count(const std::vector<int>& shape);
    // Element count times `esize` in 64 bits; -1 for a negative dimension or when either overflows.
    static int64_t byte_count(const std::vector<int>& shape, int esize);
    // Non-empty, every dimension at least 1, and the byte size representable.
    static bool shape_valid(const std::vector<int>& shape, int esize);
    // Throws KovaTensorError "invalid argument" (after logging the shape) when byte_count is -1.
    static void refuse_overflow(const std::vector<int>& shape, int esize);
};

// "[d0,d1,...]"
std::string shape_to_string(const std::vector<int>& shape);

// A failed device-library call on a tensor; the caller has logged which call failed.
[[noreturn]] inline void device_api_failed() { throw KovaRuntimeError("tqlib api fail"); }

// Refuses byte sizes that the device library cannot describe (32-bit sizes).
bool fits_device(int64_t bytes);

}  // namespace kova
