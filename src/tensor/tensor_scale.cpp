#include "tensor/scale_kernels.h"
#include "tensor/tensor_cc.h"

namespace py = pybind11;

namespace kova {

namespace {

using scale::Rounding;

[[noreturn]] void unsupported(tq_data_type_e dtype) {
    SPDLOG_ERROR("ERROR: don't support dtype={} now!", static_cast<int>(dtype));
    throw NotSupport("not supported");
}

// The conversion core: float (or int32) data times scale into the element type, and back.
template <typename S>
void AnyScale_SSE(const S* src, void* dst, int64_t n, float scale, tq_data_type_e dtype) {
    constexpr bool from_int32 = std::is_same_v<S, int>;
    // Float data into 8-bit types rounds half to even over the full range; int32 data
    // rounds half away from zero and keeps int8 symmetric.
    constexpr Rounding r8 = from_int32 ? Rounding::HalfAway : Rounding::HalfEven;
    constexpr float int8_lo = from_int32 ? -127.0f : -128.0f;
    switch (dtype) {
        case TQ_FLOAT32:
            return scale::scale_from<S, float, Rounding::HalfAway>(src, static_cast<float*>(dst), n, scale, 0, 0);
        case TQ_INT8:
            return scale::scale_from<S, int8_t, r8>(src, static_cast<int8_t*>(dst), n, scale, int8_lo, 127.0f);
        case TQ_UINT8:
            return scale::scale_from<S, uint8_t, r8>(src, static_cast<uint8_t*>(dst), n, scale, 0.0f, 255.0f);
        case TQ_INT16:
            return scale::scale_from<S, int16_t, Rounding::HalfAway>(src, static_cast<int16_t*>(dst), n, scale,
                                                                      -32768.0f, 32767.0f);
        case TQ_UINT16:
            return scale::scale_from<S, uint16_t, Rounding::HalfAway>(src, static_cast<uint16_t*>(dst), n, scale, 0.0f,
                                                                       65535.0f);
        case TQ_INT32:
            return scale::scale_from<S, int32_t, Rounding::HalfAway>(src, static_cast<int32_t*>(dst), n, scale, 0, 0);
        case TQ_UINT32:
            return scale::scale_from<S, uint32_t, Rounding::HalfAway>(src, static_cast<uint32_t*>(dst), n, scale, 0, 0);
        default: unsupported(dtype);
    }
}

void AnyScale_SSE(const void* src, float* dst, int64_t n, float scale, tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return scale::scale_to(static_cast<const float*>(src), dst, n, scale);
        case TQ_INT8: return scale::scale_to(static_cast<const int8_t*>(src), dst, n, scale);
        case TQ_UINT8: return scale::scale_to(static_cast<const uint8_t*>(src), dst, n, scale);
        case TQ_INT16: return scale::scale_to(static_cast<const int16_t*>(src), dst, n, scale);
        case TQ_UINT16: return scale::scale_to(static_cast<const uint16_t*>(src), dst, n, scale);
        case TQ_INT32: return scale::scale_to(static_cast<const int32_t*>(src), dst, n, scale);
        case TQ_UINT32: return scale::scale_to(static_cast<const uint32_t*>(src), dst, n, scale);
        default: unsupported(dtype);
    }
}

bool has_conversion(tq_data_type_e dtype) { return dtype != TQ_FLOAT16 && dtype != TQ_BFLOAT16 && dtype <= TQ_UINT32; }

// Checks shared by every scaling call, in order: host memory, element type, count.
void check_scaling(const Tensor::Tensor_CC& t, int64_t n, const char* function) {
    if (!t.sys_valid()) {
        SPDLOG_ERROR("When call {}, own_sys_data must be true", function);
        throw KovaTensorError("invalid Tensor");
    }
    if (!has_conversion(t.dtype_)) unsupported(t.dtype_);
    if (n < 0 || n > t.count()) {
        SPDLOG_ERROR("data size exceeds tensor size!");
        throw KovaTensorError("size out of range");
    }
}

template <typename S>
void scale_into(Tensor::Tensor_CC& t, const S* src, float scale, int64_t n, const char* function) {
    check_scaling(t, n, function);
    double start = get_current_time_us();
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
