// One- and two-dimensional Fourier transforms of device tensors through the vision library's plans.
#include <cstdint>

#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

namespace {

// Argument errors log their detailed text and all throw the same short "invalid argument".
[[noreturn]] void invalid(const char* message) {
    SPDLOG_ERROR("{}", message);
    throw KovaTQImageError("invalid argument");
}

// The transform an input tensor [N, 1, H, W] asks for: N signals of W samples when H is 1,
// else one H x W matrix.
struct FftShape {
    int n;
    int h;
    int w;
    // A 1-D transform runs N signals of W samples as a batch. A 2-D transform runs one H x W
    // matrix, because fft_shape forces N to 1 then.
    bool one_d() const { return h == 1; }
    // The count is computed in 64 bits. For example, [4, 1, 1, 1024] gives 4096 floats, so
    // check_data needs 16384 bytes.
    std::uint64_t count() const { return static_cast<std::uint64_t>(n) * h * w; }
    std::vector<int> result_shape() const { return {n, 1, h, w}; }
};

FftShape fft_shape(const Tensor& input) {
    const std::vector<int>& s = input.shape();
    if (s.size() != 4) invalid("fft error: input tensor must have 4 dimensions [N, C, H, W]!");
    if (s[1] != 1) invalid("fft error: input tensor should only has 1 channel, check channel !");
    if (s[0] <= 0 || s[2] <= 0 || s[3] <= 0) invalid("fft error: input tensor has an empty dimension!");
    // When H is not 1, N must be 1. So [1, 1, 8, 8] is 2-D, [2, 1, 1, 8] is 1-D with two signals,
    // and [2, 1, 8, 8] is refused.
    if (s[2] != 1 && s[0] != 1) invalid("fft error: dim must be 1 or 2, check dim!");
    return {s[0], s[2], s[3]};
}

// The input must be float32 device memory holding the whole transform.
void check_data(const Tensor& t, const FftShape& shape, const char* message) {
    if (t.dtype() != TQ_FLOAT32) invalid("fft error: input tensor must be TQ_FLOAT32!");
    // The device buffer must be at least count floats; a larger buffer is accepted and its tail
    // ignored.
    if (!t.is_dev_data_valid() || t.dev_data().size < shape.count() * sizeof(float)) invalid(message);
}

class Plan {
public:
    Plan(tq_handle_t handle, const FftShape& shape, bool forward, const char* failure) : handle_(handle) {
        // The 1-D plan takes the batch n and the length w; the 2-D plan takes h and w.
        const int s = shape.one_d() ? tqcv_fft_1d_create_plan(handle, shape.n, shape.w, forward, &plan_)
                                    : tqcv_fft_2d_create_plan(handle, shape.h, shape.w, forward, &plan_);
        if (s != 0) {
            SPDLOG_ERROR("{}{}", failure, s);
            throw KovaTQImageError("tqcv api fail");
        }
    }
    // The plan is destroyed in the destructor, so it is also freed when a result allocation or the
    // execute call throws inside transform.
    ~Plan() { tqcv_fft_destroy_plan(handle_, plan_); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    tqcv_fft_plan_t get() const { return plan_; }

private:
    tq_handle_t handle_;
    tqcv_fft_plan_t plan_ = nullptr;
};

// A result part that owns its device memory and maps it as host memory.
Tensor result_part(Handle& handle, const FftShape& shape) {
    try {
        return Tensor(handle, shape.result_shape(), TQ_FLOAT32, true, true);
    } catch (const KovaRuntimeError&) {
        SPDLOG_ERROR("tq_malloc_device_byte failed, size = {}", shape.count() * sizeof(float));
        throw KovaRuntimeError("device memory not enough");
    }
}

template <typename Execute>
std::vector<Tensor> transform(Handle& handle, const FftShape& shape, bool forward, const char* plan_failure,
                              Execute&& execute) {
    Plan plan(handle.data(), shape, forward, plan_failure);
    std::vector<Tensor> parts;
    // The two parts, real first and imaginary second, share the result shape [N, 1, H, W]. Callers
    // receive them in that order.
    parts.push_back(result_part(handle, shape));
    parts.push_back(result_part(handle, shape));
    if (int s = execute(parts[0].dev_data(), parts[1].dev_data(), plan.get()); s != 0) {
        SPDLOG_ERROR("fft error: fft execute failed err={}", s);
        throw KovaTQImageError("tqcv api fail");
    }
    // The results are copied from device to host only after a successful execute, so the host view
    // holds the transform.
    for (Tensor& part : parts) part.sync_d2s();
    return parts;
}

}  // namespace

std::vector<Tensor> Tqcv::fft(bool forward, Tensor& input) {
    // This check runs before fft_shape, so a tensor without device memory reports this message
    // even when its shape is also wrong.
    if (!input.is_dev_data_valid()) invalid("fft error: input tensor does not own dev data!");
    const FftShape shape = fft_shape(input);
    check_data(input, shape, "fft error: input tensor does not own dev data!");
    const tq_mem_desc_t in = input.dev_data();
    return transform(handle_, shape, forward, "fft error: fft create plan failed err=",
                     [&](tq_mem_desc_t re, tq_mem_desc_t im, tqcv_fft_plan_t plan) {
                         return tqcv_fft_execute_real_input(raw(), in, re, im, plan);
                     });
}

std::vector<Tensor> Tqcv::fft(bool forward, Tensor& input_real, Tensor& input_imag) {
    if (!input_real.is_dev_data_valid()) invalid("fft error: input tensor not own dev data!");
    const FftShape shape = fft_shape(input_real);
    check_data(input_real, shape, "fft error: input tensor not own dev data!");
    // The real part's shape decides the transform; the imaginary part must hold as many values.
    check_data(input_imag, shape, "fft error: imaginary input tensor does not hold the real part's size!");
    const tq_mem_desc_t re_in = input_real.dev_data();
    const tq_mem_desc_t im_in = input_imag.dev_data();
    // Both input descriptors are captured by reference and passed to the library together with the
    // two result buffers.
    return transform(handle_, shape, forward, "fft error: fft create paln failed err=",
                     [&](tq_mem_desc_t re, tq_mem_desc_t im, tqcv_fft_plan_t plan) {
                         return tqcv_fft_execute(raw(), re_in, im_in, re, im, plan);
                     });
}

}  // namespace kova
