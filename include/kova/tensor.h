#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kova/export.h"
#include "kova/handle.h"
#include "tq/tq_types.h"
#include "tq/tqlib.h"

namespace kova {

// One slice range [start, end) of a dimension; valid when 0 <= start < end.
struct Range {
    int start = 0;
    int end = 0;
};

// An n-dimensional array with optional host memory and optional device memory,
// owned according to own_sys_data / own_dev_data. Owning both, the host memory maps
// the device memory, so synchronising is a flush or an invalidation.
// Offsets, lengths and strides count elements; sync_s2d(size)/sync_d2s(size) count bytes.
class KOVA_API Tensor {
public:
    // Host-only tensor with zero-filled host memory; an empty shape holds one element.
    Tensor(const std::vector<int>& shape, tq_data_type_e dtype);
    // Allocates by the flags (device memory zero-filled, host memory mapping it when both);
    // an invalid shape allocates nothing. Throws KovaRuntimeError on device failures.
    Tensor(const Handle& handle, const std::vector<int>& shape, tq_data_type_e dtype, bool own_sys_data,
           bool own_dev_data);
    // View aliasing `src`'s memory from element `offset`; owns nothing. Throws KovaTensorError.
    Tensor(const Tensor& src, const std::vector<int>& shape, unsigned int offset, bool no_copy = true);
    // Copy of a slice (at most two dimensions) of `src` into new device memory. Throws KovaTensorError.
    Tensor(const Tensor& src, const std::vector<std::pair<int, int>>& ranges, bool d2d_flag = true);

    // From numpy: the array's shape and a private copy of its values, owning both memories.
    // Throws KovaTensorError (no dimensions) or KovaRuntimeError (device failures).
    Tensor(Handle handle, pybind11::array_t<float>& data);
    Tensor(Handle handle, pybind11::array_t<signed char>& data);
    Tensor(Handle handle, pybind11::array_t<unsigned char>& data);
    Tensor(Handle handle, pybind11::array_t<int>& data);
    // The same with the given ownership; without host memory the values go to the device.
    Tensor(Handle handle, pybind11::array_t<float>& data, bool own_sys_data, bool own_dev_data);
    Tensor(Handle handle, pybind11::array_t<signed char>& data, bool own_sys_data, bool own_dev_data);
    Tensor(Handle handle, pybind11::array_t<unsigned char>& data, bool own_sys_data, bool own_dev_data);
    Tensor(Handle handle, pybind11::array_t<int>& data, bool own_sys_data, bool own_dev_data);

    // Duplicates owned memory (with its values), shares borrowed device memory.
    Tensor(const Tensor& other);
    Tensor& operator=(const Tensor& other);
    // Takes over the other's state, leaving it without memory or ownership.
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;
    // Releases owned memory.
    virtual ~Tensor();

    // Releases owned memory; the tensor stays usable without memory.
    void free();

    // The device handle (default handle for host-only tensors).
    Handle& get_handle();
    // Device id captured at construction, -1 without one.
    int device_id() const;
    const std::vector<int>& shape() const;
    tq_data_type_e dtype() const;
    // The ownership flags, by reference.
    bool& own_sys_data();
    bool& own_dev_data();
    // Host memory or null.
    void* sys_data() const;
    // A copy of the device memory descriptor (all zero without device memory).
    tq_mem_desc_t dev_data() const;
    // Element count (1 for an empty shape).
    int64_t size() const;
    // Bytes per element (0 for an unknown type).
    int element_size() const;
    // Element count times element size.
    int64_t nbytes() const;
    bool is_sys_data_valid() const;
    bool is_dev_data_valid() const;

    // Host to device / device to host, whole buffer or the first `size` bytes
    // (flush / invalidate when the host memory maps the device memory). Nothing without host memory.
    void sync_s2d();
    void sync_s2d(int size);
    void sync_d2s();
    void sync_d2s(int size);

    // `len` elements of `src` from `offset_src` into this tensor at `offset_dst`:
    // src host -> this device; throws DataTypeError / MemoryError.
    void sync_s2d(Tensor& src, int offset_src, int offset_dst, int len);
    // src device -> this host; throws DataTypeError / MemoryError.
    void sync_d2s(Tensor& src, int offset_src, int offset_dst, int len);
    // src device -> this device; throws KovaTensorError.
    void sync_d2d(Tensor& src, int offset_src, int offset_dst, int len);
    // Strided device copy of `len` elements; throws KovaTensorError / DataTypeError / MemoryError.
    void sync_d2d_stride(Tensor& src, int stride_src, int stride_dst, int len);
    // All of `src` into this tensor (same type and count); throws KovaTensorError.
    void sync_from(Tensor* src);
    // All of this tensor into `dst` (same type and count); throws KovaTensorError.
    void sync_to(Tensor* dst);

    // Writes the values to `file_name`: raw bytes, or text lines of the last dimension. Never throws.
    void dump_data(std::string file_name, bool bin = false);

    // New shape and type; owned memory is reallocated when the byte size changes. Throws KovaTensorError.
    void reset(const std::vector<int>& shape, tq_data_type_e dtype);
    // reset(shape, dtype()).
    void reshape(const std::vector<int>& shape);
    // reset(shape), then copies `data` into owned host memory, or borrows it when owning nothing.
    void reset_sys_data(void* data, std::vector<int>& shape);
    // Adopts device memory owned elsewhere and maps it as host memory. Throws KovaRuntimeError.
    void reset_dev_data(tq_mem_desc_t data);

    // Overwrites the data from an array buffer of `type_size`-byte items. Throws KovaTensorError.
    void update_data(const pybind11::buffer_info& data, int type_size);
    template <typename T>
    void update_data(pybind11::array_t<T>& data) {
        update_data(data.request(), static_cast<int>(sizeof(T)));
    }
    // A new array holding a copy of the data, in the tensor's shape or `shape` (None for unknown types).
    // Throws KovaTensorError "invalid Tensor" without memory, "size out of range" for a larger shape.
    pybind11::object asnumpy();
    pybind11::object asnumpy(const std::vector<int>& shape);
    // A one-element int64 array holding the host memory address (0 without host memory).
    pybind11::array_t<int64_t> pysys_data();

    // Fills every element with the element-size bit pattern at `value`. Never throws.
    void memory_set(void* value);
    // Fills with `value` converted to the element type.
    void memory_set(float value);
    // Fills with a Python or numpy scalar; unconvertible scalars are only logged.
    void memory_set(pybind11::object value);
    void zeros();
    void ones();

    // Host element i = src[i] * scale in the element type, for i < size.
    // Throws KovaTensorError without host memory, NotSupport for types without a conversion.
    void scale_from(float* src, float scale, int64_t size);
    void scale_from(float* src, float scale);
    void scale_from(pybind11::array_t<float>& data, float scale);
    void scale_from_int32(int* src, float scale, int64_t size);
    void scale_from(pybind11::array_t<int>& data, float scale);
    // dst[i] = host element i as float * scale, for i < size. Throws as scale_from.
    void scale_to(float* dst, float scale, int64_t size);
    void scale_to(float* dst, float scale);
    // A new float32 array of the scaled data, in the tensor's shape or `shape`.
    pybind11::array_t<float> scale_to(float scale);
    pybind11::array_t<float> scale_to(float scale, const std::vector<int>& shape);

    class Tensor_CC;

private:
    std::unique_ptr<Tensor_CC> _impl;
};

}  // namespace kova
