/*
 * Implements test programs whose results can be computed exactly. Each run allocates its outputs
 * through OwnedOutputs, fills them from the float inputs and hands the whole list to the consumer
 * in one call. The storage is local to run, so the consumer must copy whatever it keeps before
 * that call returns.
 */
#include "builtin_programs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tqrt {

namespace {

// Outputs a built-in program computes into storage of its own before it hands them on.
class OwnedOutputs {
public:
    // Storage for one more output of the given shape.
    float* add(const Dims& dims) {
        // An invalid shape is refused before anything is allocated, so values_ and views_ always
        // stay the same length.
        uint64_t count = 0;
        if (!element_count(dims, count)) throw std::runtime_error("invalid output shape " + dims_text(dims));
        values_.emplace_back(count);
        // The view points into the inner vector's buffer. Growing values_ moves the inner vectors
        // without moving their buffers, so earlier views stay valid.
        views_.push_back({dims, values_.back().data()});
        return values_.back().data();
    }
    void hand_to(const OutputConsumer& consume) const { consume(views_); }

private:
    std::vector<std::vector<float>> values_;
    std::vector<FloatOutput> views_;
};

uint64_t count_of(const FloatInput& in) {
    uint64_t count = 0;
    element_count(in.dims, count);  // inputs were validated before the run
    return count;
}

class IdentityProgram final : public Program {
public:
    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        OwnedOutputs outputs;
        for (const auto& in : inputs) std::memcpy(outputs.add(in.dims), in.data, count_of(in) * sizeof(float));
        outputs.hand_to(consume);
    }
};

class AffineProgram final : public Program {
public:
    AffineProgram(float a, float b) : a_(a), b_(b) {}
    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        OwnedOutputs outputs;
        for (const auto& in : inputs) {
            float* dst = outputs.add(in.dims);
            const uint64_t n = count_of(in);
            for (uint64_t i = 0; i < n; ++i) dst[i] = a_ * in.data[i] + b_;
        }
        outputs.hand_to(consume);
    }

private:
    float a_, b_;
};

class SampleSumProgram final : public Program {
public:
    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        OwnedOutputs outputs;
        for (const auto& in : inputs) {
            if (in.dims.empty()) throw std::runtime_error("per-sample sum needs a batch dimension");
            const int batch = in.dims[0];
            // The output shape is [batch, 1]. With an input of [2, 3], per_sample is 3: dst[0]
            // sums elements 0 to 2 and dst[1] sums elements 3 to 5.
            float* dst = outputs.add({batch, 1});
            const uint64_t per_sample = count_of(in) / static_cast<uint64_t>(batch);
            for (int n = 0; n < batch; ++n) {
                const float* sample = in.data + per_sample * n;
                double sum = 0;  // wide accumulator: exact for the integer-valued data tests use
                for (uint64_t i = 0; i < per_sample; ++i) sum += sample[i];
                dst[n] = static_cast<float>(sum);
            }
        }
        outputs.hand_to(consume);
    }
};

class AddProgram final : public Program {
public:
    void run(const std::vector<FloatInput>& inputs, const OutputConsumer& consume) const override {
        OwnedOutputs outputs;
        // Every input is checked against the first before any sum is taken, so a shape mismatch
        // throws with no output handed on.
        for (const auto& in : inputs)
            if (in.dims != inputs.front().dims)
                throw std::runtime_error("add needs inputs of one shape, got " + dims_text(inputs.front().dims) +
                                         " and " + dims_text(in.dims));
        float* dst = outputs.add(inputs.front().dims);
        const uint64_t n = count_of(inputs.front());
        // The output is zeroed and then each input is added in order, so a single input yields a
        // copy of itself.
        std::fill(dst, dst + n, 0.0f);
        for (const auto& in : inputs)
            for (uint64_t i = 0; i < n; ++i) dst[i] += in.data[i];
        outputs.hand_to(consume);
    }
};

}  // namespace

std::unique_ptr<Program> make_identity_program() { return std::make_unique<IdentityProgram>(); }
std::unique_ptr<Program> make_affine_program(float a, float b) { return std::make_unique<AffineProgram>(a, b); }
std::unique_ptr<Program> make_sample_sum_program() { return std::make_unique<SampleSumProgram>(); }
std::unique_ptr<Program> make_add_program() { return std::make_unique<AddProgram>(); }

}  // namespace tqrt
