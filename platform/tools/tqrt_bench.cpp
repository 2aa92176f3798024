// Times launches of the emulated network runtime on device tensors of a network's first stage.
//
// usage: tqrt_bench TQMODEL NETWORK LAUNCHES_PER_SAMPLE SAMPLES
// Prints "runtime_us_per_launch <median>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tq/tqlib.h"
#include "tq/tqrt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy; an even count gives the upper middle value, so [1, 2, 3, 4] gives 3. samples is at
// least 1, so v is never empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double time_per_call_us(F&& call, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    // Mean microseconds per call over the batch; calls is at least 1, so there is no division by
    // zero.
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

int fail(const char* what) {
    std::fprintf(stderr, "tqrt_bench: %s\n", what);
    return 1;
}

// Device tensors of stage 0 of a network; freed on destruction.
struct StageTensors {
    tq_handle_t handle;
    std::vector<tq_tensor_t> inputs, outputs;
    // Frees every tensor pushed so far, so an early return through fail in bench leaves nothing
    // allocated.
    ~StageTensors() {
        for (auto& t : inputs) tq_free_device(handle, t.device_mem);
        for (auto& t : outputs) tq_free_device(handle, t.device_mem);
    }
};

int bench(tq_handle_t handle, void* runtime, char** argv) {
    const char* network = argv[2];
    // atoi gives 0 for text that is not a number, which is raised to 1.
    const int launches = std::max(1, std::atoi(argv[3]));
    const int samples = std::max(1, std::atoi(argv[4]));
    if (!tqrt_load_tqmodel(runtime, argv[1])) return fail("cannot load the tqmodel");
    const tq_network_info_t* info = tqrt_get_network_info(runtime, network);
    if (!info) return fail("no such network");

    StageTensors tensors{handle, {}, {}};
    std::vector<std::vector<float>> host_inputs;
    // A fixed seed gives every run the same input values.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pixel(0.0f, 255.0f);
    for (int i = 0; i < info->input_count; ++i) {
        tq_tensor_t t{};
        if (info->input_types[i] != TQ_FLOAT32) return fail("inputs must be float32");
        if (!tqrt_tensor(&t, runtime, TQ_FLOAT32, info->stages[0].input_shapes[i])) return fail("tqrt_tensor");
        tensors.inputs.push_back(t);
        // The element count is the byte size divided by 4, since only float32 inputs get this far.
        host_inputs.emplace_back(tqrt_tensor_bytesize(&t) / sizeof(float));
        for (float& v : host_inputs.back()) v = pixel(rng);
        tq_memcpy_s2d(handle, t.device_mem, host_inputs.back().data());
    }
    for (int o = 0; o < info->output_count; ++o) {
        tq_tensor_t t{};
        if (!tqrt_tensor(&t, runtime, info->output_types[o], info->stages[0].output_shapes[o]))
            return fail("tqrt_tensor");
        tensors.outputs.push_back(t);
    }
    // A failed launch aborts, because timings that include failures would mean nothing; each
    // launch is followed by tq_thread_sync on the handle, so the timing includes it.
    auto launch = [&] {
        if (!tqrt_launch_tensor_ex(runtime, network, tensors.inputs.data(), info->input_count,
                                   tensors.outputs.data(), info->output_count, true, true))
            std::abort();
        tq_thread_sync(handle);
    };

    launch();  // warm-up: first-use allocations
    std::vector<double> runtime_us;
    // Each sample is the mean over launches calls, and the median over samples is printed.
    for (int s = 0; s < samples; ++s) runtime_us.push_back(time_per_call_us(launch, launches));
    std::printf("runtime_us_per_launch %.3f\n", median(runtime_us));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: tqrt_bench TQMODEL NETWORK LAUNCHES_PER_SAMPLE SAMPLES");
    tq_handle_t handle = nullptr;
    if (tq_dev_request(&handle, 0) != TQ_SUCCESS) return fail("cannot open device 0");
    void* runtime = tqrt_create(handle);
    const int status = runtime ? bench(handle, runtime, argv) : fail("tqrt_create failed");
    // Called even when creation failed, since tqrt_destroy accepts null.
    tqrt_destroy(runtime);
    tq_dev_free(handle);
    return status;
}
