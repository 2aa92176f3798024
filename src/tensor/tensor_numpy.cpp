/*
 * Builds device tensors from numpy arrays and copies data between them in both directions.
 * build_from_array sits behind the per-type constructors. It fixes the element type from the
 * array's C++ type, records the shape, allocates the memory the tensor owns and fills it from a
 * C-contiguous form of the array. update_data overwrites an existing tensor from a buffer of
 * matching shape and format. asnumpy reads the tensor back through to_numpy and read_data, using
 * host memory first and the device otherwise. Each entry checks its input before touching memory
 * and throws KovaTensorError on a mismatch.
 */
#include <cstdlib>
#include <cstring>

#include "tensor/tensor_cc.h"

namespace py = pybind11;

namespace kova {

namespace {

// The primary template has no definition, so only the four element types specialised below can be
// used.
template <typename T>
constexpr tq_data_type_e dtype_of();
template <>
constexpr tq_data_type_e dtype_of<float>() { return TQ_FLOAT32; }
template <>
constexpr tq_data_type_e dtype_of<signed char>() { return TQ_INT8; }
template <>
constexpr tq_data_type_e dtype_of<unsigned char>() { return TQ_UINT8; }
template <>
constexpr tq_data_type_e dtype_of<int>() { return TQ_INT32; }

// Host to device of `bytes` at `src`; a failure throws, so no tensor keeps unfilled memory.
void host_to_device(Tensor::Tensor_CC& t, const void* src, int64_t bytes, const char* function) {
    double start = get_current_time_us();
    int ret = tq_memcpy_s2d_partial(t.raw(), t.dev_data_, const_cast<void*>(src), static_cast<unsigned int>(bytes));
    print_time_use(function, "tq_memcpy_s2d_partial", start);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_s2d_partial(sys_data={}, dev_data.addr={}, size={})", src, t.dev_addr(), bytes);
        device_api_failed();
    }
}

// Buffer format and item size accepted for each element type.
bool buffer_matches(tq_data_type_e dtype, const py::buffer_info& info) {
    // Formats are buffer-protocol codes. "l" is accepted beside "i" only at item size 4, which
    // covers platforms whose long is 32 bits. Element types not listed here fall through to a
    // check of item size 1 alone.
    const std::string& f = info.format;
    switch (dtype) {
        case TQ_FLOAT32: return f == "f" && info.itemsize == 4;
        case TQ_INT8: return f == "b" && info.itemsize == 1;
        case TQ_UINT8: return f == "B" && info.itemsize == 1;
        case TQ_INT32: return (f == "i" || f == "l") && info.itemsize == 4;
        case TQ_UINT32: return (f == "I" || f == "L") && info.itemsize == 4;
        case TQ_INT16: return f == "h" && info.itemsize == 2;
        case TQ_UINT16: return f == "H" && info.itemsize == 2;
        // Half-precision types are checked by item size only, so any 2-byte format is taken as
        // their raw bits.
        case TQ_FLOAT16:
        case TQ_BFLOAT16: return info.itemsize == 2;
    }
    return info.itemsize == 1;
}

// numpy element type returned by asnumpy; none for types without one.
py::object numpy_dtype(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return py::dtype::of<float>();
        case TQ_INT8: return py::dtype::of<int8_t>();
        case TQ_UINT8: return py::dtype::of<uint8_t>();
        case TQ_INT32: return py::dtype::of<int32_t>();
        case TQ_UINT32: return py::dtype::of<uint32_t>();
        case TQ_INT16: return py::dtype::of<int16_t>();
        // Both half-precision types come back as uint16 arrays that hold their raw bit patterns.
        case TQ_FLOAT16:
        case TQ_BFLOAT16:
        case TQ_UINT16: return py::dtype::of<uint16_t>();
    }
    return py::none();
}

// Walking from the last axis, each stride must equal the item size times the extents after it.
// Axes of extent 0 or 1 skip the check because their stride is never used. Example: a float array
// of shape {2,3} needs strides {12,4}, while a transpose with strides {4,12} fails.
bool c_contiguous(const py::buffer_info& info) {
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t i = info.ndim - 1; i >= 0; --i) {
        if (info.shape[i] > 1 && info.strides[i] != expected) return false;
        expected *= info.shape[i];
    }
    return true;
}

}  // namespace

// Shared body of the numpy constructors.
template <typename T>
static void build_from_array(Tensor::Tensor_CC& t, const Handle& handle, py::array_t<T>& data, bool own_sys_data,
                             bool own_dev_data) {
    t.handle_ = handle;
    t.dtype_ = dtype_of<T>();
    t.own_sys_data_ = own_sys_data;
    t.own_dev_data_ = own_dev_data;
    // A rank-0 array is refused, so every tensor built here has at least one axis.
    if (data.ndim() == 0) {
        SPDLOG_ERROR("Invalid tensor shape!");
        throw KovaTensorError("invalid argument");
    }
    for (py::ssize_t i = 0; i < data.ndim(); ++i) {
        // Extents are stored as int, hence the INT32_MAX bound.
        if (data.shape(i) > INT32_MAX) {
            SPDLOG_ERROR("Invalid tensor shape!");
            throw KovaTensorError("invalid argument");
        }
        t.shape_.push_back(static_cast<int>(data.shape(i)));
    }
    t.device_id_ = t.handle_.get_device_id();
    // Contiguous arrays are read in place; others through a contiguous copy.
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!values) throw py::error_already_set();
    t.data_size_ = static_cast<int64_t>(values.size()) * static_cast<int64_t>(sizeof(T));
    const size_t bytes = static_cast<size_t>(t.data_size_);
    if (bytes == 0) return;  // an empty array leaves nothing to hold, as an empty shape does
    if (own_dev_data) {
        // Starts as out-of-memory, so a size that fits_device rejects is reported the same way as
        // a failed allocation.
        int ret = TQ_ERR_NOMEM;
        if (fits_device(t.data_size_))
            ret = tq_malloc_device_byte_heap_mask(t.raw(), &t.dev_data_, 7, static_cast<unsigned int>(bytes));
        if (ret != 0) {
            t.dev_data_ = tq_mem_desc_t{};
            SPDLOG_ERROR("tq_malloc_device_byte_heap_mask() err={}", ret);
            device_api_failed();
        }
    }
    // When it owns both memories, map_device gives sys_data_ a host view of the new device memory,
    // and the values are written through that view, so no separate host buffer exists.
    if (own_sys_data && own_dev_data) {
        t.map_device("tq_mem_mmap_device_mem() err={}");
        std::memcpy(t.sys_data_, values.data(), bytes);
    } else if (own_sys_data) {
        t.sys_data_ = std::malloc(bytes);
        if (t.sys_data_ == nullptr) throw std::bad_alloc();
        std::memcpy(t.sys_data_, values.data(), bytes);
    } else if (own_dev_data) {
        host_to_device(t, values.data(), t.data_size_, "Tensor_CC");
    }
    // Owning neither memory there is nowhere to keep the values.
}

// Two constructors per element type: the first owns both host and device memory, and the second
// leaves that choice to the caller.
#define KOVA_NUMPY_CONSTRUCTORS(T)                                                                         \
    Tensor::Tensor(Handle handle, py::array_t<T>& data) : _impl(std::make_unique<Tensor_CC>()) {           \
        build_from_array(*_impl, handle, data, true, true);                                                \
    }                                                                                                      \
    Tensor::Tensor(Handle handle, py::array_t<T>& data, bool own_sys_data, bool own_dev_data)             \
        : _impl(std::make_unique<Tensor_CC>()) {                                                           \
        build_from_array(*_impl, handle, data, own_sys_data, own_dev_data);                                \
    }

KOVA_NUMPY_CONSTRUCTORS(float)
KOVA_NUMPY_CONSTRUCTORS(signed char)
KOVA_NUMPY_CONSTRUCTORS(unsigned char)
KOVA_NUMPY_CONSTRUCTORS(int)

#undef KOVA_NUMPY_CONSTRUCTORS

void Tensor::update_data(const py::buffer_info& data, int type_size) {
    auto& t = *_impl;
    // Checks run in order: rank, then each extent, then format, then size. The shape is never
    // changed here, so an array of another shape is refused.
    if (static_cast<size_t>(data.ndim) != t.shape_.size()) {
        SPDLOG_ERROR("Invalid tensor shape dims {} vs. {}!", t.shape_.size(), data.ndim);
        throw KovaTensorError("invalid argument");
    }
    std::vector<int> array_shape(data.shape.begin(), data.shape.end());
    for (size_t i = 0; i < t.shape_.size(); ++i) {
        if (data.shape[i] != t.shape_[i]) {
            SPDLOG_ERROR("Invalid tensor shape {} vs. {}!", shape_to_string(t.shape_), shape_to_string(array_shape));
            throw KovaTensorError("invalid argument");
        }
    }
    if (!buffer_matches(t.dtype_, data)) {
        SPDLOG_ERROR("The dtype of the input array does not match the Tensor!");
        throw KovaTensorError("Wrong dtype of input array!");
    }
    // The byte count comes from the caller's type_size, which must also equal the buffer's own
    // item size.
    const int64_t bytes = static_cast<int64_t>(type_size) * static_cast<int64_t>(data.size);
    if (t.count() * t.esize() < bytes || type_size != data.itemsize) {
        SPDLOG_ERROR("Data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
    if (!t.sys_valid() && !t.dev_valid()) {
        SPDLOG_ERROR("Can not found device memory or host memory!");
        throw KovaTensorError("invalid Tensor");
    }
    const void* src = data.ptr;
    py::object contiguous;
    // A strided buffer is wrapped as a numpy view and copied by numpy.ascontiguousarray, and
    // `contiguous` keeps that copy alive until the write below finishes. Example: a transposed 3x4
    // float view with strides {4,12} takes this path.
    if (!c_contiguous(data)) {
        py::array view(py::dtype(data), data.shape, data.strides, data.ptr, py::none());
        auto array = py::module_::import("numpy").attr("ascontiguousarray")(view);
        contiguous = array;
        src = py::array(array).data();
    }
    // Host memory takes the write when it is present, and the device is then left untouched. Only
    // a tensor without host memory is written straight to the device.
    if (t.sys_valid()) {
        std::memcpy(t.sys_data_, src, static_cast<size_t>(bytes));
        return;
    }
    host_to_device(t, src, bytes, "update_data");
}

// Copies `bytes` of the tensor's data into `dst`: from host memory, else from the device.
static void read_data(Tensor::Tensor_CC& t, void* dst, int64_t bytes, bool log_empty) {
    if (t.sys_valid()) {
        std::memcpy(dst, t.sys_data_, static_cast<size_t>(bytes));
        return;
    }
    if (t.dev_valid()) {
        double start = get_current_time_us();
        int ret = tq_memcpy_d2s_partial(t.raw(), dst, t.dev_data_, static_cast<unsigned int>(bytes));
        print_time_use("asnumpy", "tq_memcpy_d2s_partial", start);
        if (ret != 0) {
            SPDLOG_ERROR("tq_memcpy_d2s_partial() err");
            device_api_failed();
        }
        return;
    }
    // Reached only when neither memory exists; the debug line is emitted only for a whole-shape
    // read.
    if (log_empty) SPDLOG_DEBUG("Tensor init, dev_data_.u.device.device_addr: {}, size: {}", t.dev_addr(), 0);
    SPDLOG_ERROR("asnumpy: sys_data=null and dev_data is null!");
    throw KovaTensorError("invalid Tensor");
}

static py::object to_numpy(Tensor::Tensor_CC& t, const std::vector<int>& shape, bool own_shape) {
    // The shape may hold fewer elements than the tensor, and then only the leading ones are read.
    // Example: a 2x3 float tensor read as {4} returns its first 16 bytes.
    const int64_t count = Tensor::Tensor_CC::element_count(shape);
    if (count < 0) {
        SPDLOG_ERROR("Invalid shape {} for asnumpy", shape_to_string(shape));
        throw KovaTensorError("invalid argument");
    }
    if (count > t.count()) {
        SPDLOG_ERROR("data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
    // A tensor with no memory fails here, through read_data's error path, before its element type
    // is looked up.
    if (!t.sys_valid() && !t.dev_valid()) read_data(t, nullptr, 0, own_shape);
    py::object dtype = numpy_dtype(t.dtype_);
    // Element types without a numpy counterpart give Python None rather than an error.
    if (dtype.is_none()) return py::none();
    py::array result(py::dtype(dtype), std::vector<py::ssize_t>(shape.begin(), shape.end()));
    const int64_t bytes = count * t.esize();
    // Skipped for zero elements, so an empty shape returns an empty array without touching memory.
    if (bytes > 0) read_data(t, result.mutable_data(), bytes, own_shape);
    return std::move(result);
}

py::object Tensor::asnumpy() { return to_numpy(*_impl, _impl->shape_, true); }

py::object Tensor::asnumpy(const std::vector<int>& shape) { return to_numpy(*_impl, shape, false); }

py::array_t<int64_t> Tensor::pysys_data() {
    py::array_t<int64_t> result(1);
    result.mutable_at(0) = reinterpret_cast<int64_t>(_impl->sys_data_);
    return result;
}

}  // namespace kova
