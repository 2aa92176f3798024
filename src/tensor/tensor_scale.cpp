/*
 * Converts between float or int32 host data and a tensor's element type, multiplied by a scale
 * factor, working only on the tensor's host memory. The public scale_from and scale_to calls first
 * pass check_scaling, which tests host memory, element type and count. AnyScale_SSE then splits
 * the run with split_run and hands each part to the scale kernels. The array overloads check the
 * size first and then read a C-contiguous form of the array.
 */
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "tensor/scale_kernels.h"
#include "tensor/tensor_cc.h"

namespace py = pybind11;

namespace kova {

namespace {

[[noreturn]] void unsupported(tq_data_type_e dtype) {
    SPDLOG_ERROR("ERROR: don't support dtype={} now!", static_cast<int>(dtype));
    throw NotSupport("not supported");
}

// Relies on the enum order: types from TQ_FLOAT32 through TQ_UINT32, except TQ_FLOAT16, have
// conversions.
bool has_conversion(tq_data_type_e dtype) { return dtype >= TQ_FLOAT32 && dtype <= TQ_UINT32 && dtype != TQ_FLOAT16; }

// Runs convert(first, count) over [0, n) in a few contiguous parts on their own threads when
// the run is large: the work is bound by memory traffic (and by first touches of fresh
// output pages), which several cores move faster than one.
template <typename Convert>
void split_run(int64_t n, Convert convert) {
    // kPart is 2<<20 = 2,097,152 elements, so a run shorter than twice that stays on the calling
    // thread. n = 0 gives one empty call.
    constexpr int64_t kPart = 2 << 20;
    const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const int64_t parts = std::min<int64_t>({n / kPart, 8, hardware});
    if (parts <= 1) {
        convert(0, n);
        return;
    }
    // Parts start on multiples of 64 elements. Example: n = 10,000,000 on 16 cores gives 4 parts
    // and a step of 2,500,032. Three threads start at 2,500,032, 5,000,064 and 7,500,096 (the last
    // takes 2,499,904 elements), while this thread takes [0, 2,500,032).
    const int64_t step = (n / parts + 63) & ~int64_t{63};
    std::vector<std::thread> workers;
    int64_t first = step;
    try {
        // If a thread cannot start, `first` still marks the first part not yet handed off, so the
        // loop below covers the rest.
        for (; first < n; first += step) workers.emplace_back(convert, first, std::min(step, n - first));
    } catch (const std::system_error&) {
        // No more threads to be had: the calling thread does the remaining parts.
    }
    convert(0, std::min(step, n));
    for (; first < n; first += step) convert(first, std::min(step, n - first));
    // Joined after this thread's own parts, so the call returns only once all output is written.
    for (auto& worker : workers) worker.join();
}

// The conversion core: float (or int32) data times scale into the element type, and back.
template <typename S>
void AnyScale_SSE(const S* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    if (!has_conversion(dtype)) unsupported(dtype);
    // Byte offsets: src may be an unaligned view.
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    const int e = detail::dtype_size(dtype);
    split_run(n, [=](int64_t first, int64_t count) {
        // Input advances by sizeof(S) per element and output by the element size e. Example: int8
        // output at first = 2,500,032 starts 2,500,032 bytes in, and its float input starts
        // 10,000,128 bytes in.
        const auto* from = in + first * static_cast<int64_t>(sizeof(S));
        if constexpr (std::is_same_v<S, float>)
            scale::from_float(from, out + first * e, count, scale, dtype);
        else
            scale::from_int32(from, out + first * e, count, scale, dtype);
    });
}

// The reverse direction: the tensor's element type into float, split the same way.
void AnyScale_SSE(const void* src, float* dst, int64_t n, float scale, tq_data_type_e dtype) {
    if (!has_conversion(dtype)) unsupported(dtype);
    const auto* in = static_cast<const unsigned char*>(src);
    const int e = detail::dtype_size(dtype);
    split_run(n, [=](int64_t first, int64_t count) { scale::to_float(in + first * e, dst + first, count, scale, dtype); });
}

// Checks shared by every scaling call, in order: host memory, element type, count.
void check_scaling(const Tensor::Tensor_CC& t, int64_t n, const char* function) {
    if (!t.sys_valid()) {
        SPDLOG_ERROR("When call {}, own_sys_data must be true", function);
        throw KovaTensorError("invalid Tensor");
    }
    if (!has_conversion(t.dtype_)) unsupported(t.dtype_);
    // n counts elements, not bytes, and may be below the tensor's count; zero is allowed.
    if (n < 0 || n > t.count()) {
        SPDLOG_ERROR("data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
}

template <typename S>
void scale_into(Tensor::Tensor_CC& t, const S* src, float scale, int64_t n, const char* function) {
    check_scaling(t, n, function);
    double start = get_current_time_us();
    // A null pointer is logged and skipped, not thrown, and the time is reported either way.
    if (src == nullptr)
        SPDLOG_ERROR("AnyScale_SSE param err, src={}, dst={}", static_cast<const void*>(src), t.sys_data_);
    else
        AnyScale_SSE(src, t.sys_data_, n, scale, t.dtype_);
    print_time_use(function, "AnyScale_SSE", start);
}

void scale_out(Tensor::Tensor_CC& t, float* dst, float scale, int64_t n) {
    check_scaling(t, n, "scale_to");
    double start = get_current_time_us();
    if (dst == nullptr)
        SPDLOG_ERROR("AnyScale_SSE param err, src={}, dst={}", t.sys_data_, static_cast<void*>(dst));
    else
        AnyScale_SSE(t.sys_data_, dst, n, scale, t.dtype_);
    print_time_use("scale_to", "AnyScale_SSE", start);
}

// The array's elements as one contiguous run (a copy only when the array is not C-contiguous).
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> contiguous(py::array_t<T>& data) {
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!values) throw py::error_already_set();
    return values;
}

template <typename T>
void check_array_fits(const Tensor::Tensor_CC& t, const py::array_t<T>& data) {
    // Checked before any contiguous copy is made, so an oversized array fails without one.
    if (static_cast<int64_t>(data.size()) > t.count()) {
        SPDLOG_ERROR("data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
}

}  // namespace

void Tensor::scale_from(float* src, float scale, int64_t size) { scale_into(*_impl, src, scale, size, "scale_from"); }

void Tensor::scale_from(float* src, float scale) { scale_from(src, scale, size()); }

void Tensor::scale_from_int32(int* src, float scale, int64_t size) {
    scale_into(*_impl, src, scale, size, "scale_from_int32");
}

void Tensor::scale_from(py::array_t<float>& data, float scale) {
    check_array_fits(*_impl, data);
    auto values = contiguous(data);
    scale_from(const_cast<float*>(values.data()), scale, static_cast<int64_t>(values.size()));
}

void Tensor::scale_from(py::array_t<int>& data, float scale) {
    check_array_fits(*_impl, data);
    auto values = contiguous(data);
    scale_from_int32(const_cast<int*>(values.data()), scale, static_cast<int64_t>(values.size()));
}

void Tensor::scale_to(float* dst, float scale, int64_t size) { scale_out(*_impl, dst, scale, size); }

void Tensor::scale_to(float* dst, float scale) { scale_to(dst, scale, size()); }

py::array_t<float> Tensor::scale_to(float scale) { return scale_to(scale, _impl->shape_); }

// Converts the first n elements into a new float array of the given shape. Example: a 2x3 tensor
// read with shape {4} fills four floats from its first four elements. A negative count from
// element_count is treated as an invalid shape.
py::array_t<float> Tensor::scale_to(float scale, const std::vector<int>& shape) {
    const int64_t n = Tensor_CC::element_count(shape);
    if (n < 0) {
        SPDLOG_ERROR("Invalid shape {} for scale_to", shape_to_string(shape));
        throw KovaTensorError("invalid argument");
    }
    if (n > _impl->count()) {
        SPDLOG_ERROR("data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
    py::array_t<float> result(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    scale_to(result.mutable_data(), scale, n);
    return result;
}

}  // namespace kova
