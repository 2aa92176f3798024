/*
 * Converts between float32 caller data and a graph's quantised tensor types. Each per-type scale_
 * method goes through convert, which checks the pointers, runs the matching scale_kernels routine
 * and logs its time. scale_input_tensor turns a float buffer into the input's dtype, using the
 * recorded scale and current input shape, and hands the result to the graph. scale_output_tensor
 * first checks that the tensor holds enough bytes for the recorded output shape, then reads the
 * output tensor's host memory and writes float32 values. Both throw on tensors without host memory
 * and on unsupported dtypes.
 */
#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "engine/engine_cc.h"
#include "engine/scale_kernels.h"
#include "internal/dtype.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

// Product of the dimensions: an empty shape gives 1 and any zero dimension gives 0.
int64_t element_count(const std::vector<int>& shape) {
    int64_t count = 1;
    for (int d : shape) count *= d;
    return count;
}

// Runs one converter after the pointer check (a null pointer logs `null_log` with both
// pointers), with its timing line.
template <typename Src, typename Dst, typename Kernel>
void convert(const char* name, Src* src, Dst* dst, float scale, int size, Kernel kernel,
             const char* null_log = "param err, src={}, dst={}") {
    // A null pointer only logs and returns, so the destination is left as it was and no exception
    // reaches the caller.
    if (src == nullptr || dst == nullptr) {
        SPDLOG_ERROR(fmt::runtime(null_log), static_cast<const void*>(src), static_cast<const void*>(dst));
        return;
    }
    const double start = get_current_time_us();
    kernel(src, dst, scale, size);
    print_time_use(name, "AnyScale_SSE", start);
}

}  // namespace

void Engine::scale_fp32_to_int8(float* src, int8_t* dst, float scale, int size) {
    convert("scale_fp32_to_int8", src, dst, scale, size, scale_kernels::fp32_to_int8, "param err, src=0x{}, dst={}");
}

void Engine::scale_fp32_to_uint8(float* src, uint8_t* dst, float scale, int size) {
    convert("scale_fp32_to_uint8", src, dst, scale, size, scale_kernels::fp32_to_uint8);
}

void Engine::scale_fp32_to_int32(float* src, int32_t* dst, float scale, int size) {
    convert("scale_fp32_to_int32", src, dst, scale, size, scale_kernels::fp32_to_int32);
}

void Engine::scale_int8_to_fp32(int8_t* src, float* dst, float scale, int size) {
    convert("scale_int8_to_fp32", src, dst, scale, size, scale_kernels::int8_to_fp32);
}

void Engine::scale_uint8_to_fp32(uint8_t* src, float* dst, float scale, int size) {
    convert("scale_uint8_to_fp32", src, dst, scale, size, scale_kernels::uint8_to_fp32);
}

void Engine::scale_int32_to_fp32(int32_t* src, float* dst, float scale, int size) {
    convert("scale_int32_to_fp32", src, dst, scale, size, scale_kernels::int32_to_fp32);
}

// The element count comes from input_shapes_, not from the caller, so src must hold at least that
// many floats for the current shape.
void Engine::scale_input_tensor(const std::string& graph_name, const std::string& input_name, float* src) {
    Graph& graph = _impl->graph(graph_name);
    Tensor* tensor = graph.get_input_tensor(input_name);
    if (tensor == nullptr || tensor->sys_data() == nullptr) {
        SPDLOG_ERROR("sys_data() is null, must set own_sys_data is True");
        throw KovaEngineError("invalid Tensor");
    }
    const tq_data_type_e dtype = _impl->input_dtypes_.at(graph_name).at(input_name);
    const float scale = _impl->input_scales_.at(graph_name).at(input_name);
    const int count = static_cast<int>(element_count(_impl->input_shapes_.at(graph_name).at(input_name)));
    // Converted in a buffer of the current shape; the graph then resizes the tensor to it.
    std::vector<uint8_t> converted(static_cast<size_t>(count) * 4);
    // Four bytes per element covers every case below: FLOAT32 and INT32 fill the buffer, while the
    // 8-bit types use its first quarter. For example, 6 elements get 24 bytes and INT8 writes 6 of
    // them.
    switch (dtype) {
        case TQ_FLOAT32:
            std::memcpy(converted.data(), src, static_cast<size_t>(count) * sizeof(float));
            break;
        case TQ_INT8:
            scale_fp32_to_int8(src, reinterpret_cast<int8_t*>(converted.data()), scale, count);
            break;
        case TQ_UINT8:
            scale_fp32_to_uint8(src, converted.data(), scale, count);
            break;
        case TQ_INT32:
            scale_fp32_to_int32(src, reinterpret_cast<int32_t*>(converted.data()), scale, count);
            break;
        default:
            SPDLOG_ERROR("scale_input_tensor() not support!");
            throw KovaEngineError("not supported");
    }
    graph.reset_input_tensor(input_name, converted.data());
}

void Engine::scale_output_tensor(const std::string& graph_name, const std::string& output_name, float* dst) {
    if (dst == nullptr) {
        SPDLOG_ERROR("param err, input parameter:data=null");
        return;
    }
    Tensor* tensor = _impl->graph(graph_name).get_output_tensor(output_name);
    if (tensor == nullptr || tensor->sys_data() == nullptr) {
        SPDLOG_ERROR("sys_data() is null, must set own_sys_data is True");
        throw KovaEngineError("invalid Tensor");
    }
    const tq_data_type_e dtype = _impl->output_dtypes_.at(graph_name).at(output_name);
    const float scale = _impl->output_scales_.at(graph_name).at(output_name);
    const int64_t count = element_count(_impl->output_shapes_.at(graph_name).at(output_name));
    const int element = detail::dtype_size(dtype);
    // Byte bound: a [2,3] INT8 output needs 6 bytes and a [2,3] FLOAT32 one needs 24. A tensor
    // smaller than that throws here before any read.
    if (count * element > tensor->nbytes()) {
        SPDLOG_ERROR("Output tensor {} holds {} bytes, its shape needs {}", output_name, tensor->nbytes(),
                     count * element);
        throw KovaEngineError("invalid Tensor");
    }
    void* data = tensor->sys_data();
    switch (dtype) {
        case TQ_FLOAT32:
            // FLOAT32 outputs are copied unchanged and the scale is not applied.
            std::memcpy(dst, data, static_cast<size_t>(count) * sizeof(float));
            break;
        case TQ_INT8:
            // The count is narrowed to int for the per-type converters.
            scale_int8_to_fp32(static_cast<int8_t*>(data), dst, scale, static_cast<int>(count));
            break;
        case TQ_UINT8:
            scale_uint8_to_fp32(static_cast<uint8_t*>(data), dst, scale, static_cast<int>(count));
            break;
        case TQ_INT32:
            scale_int32_to_fp32(static_cast<int32_t*>(data), dst, scale, static_cast<int>(count));
            break;
        default:
            SPDLOG_ERROR("scale_output_tensor() not support!");
            throw KovaEngineError("not supported");
    }
}

}  // namespace kova
