// ONNX programs of the network runtime launched from many threads at once: each launch leases an infer
// request of its own, so results never mix (the sanitizer lane runs this under TSan).
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/embed.h>

#include "platform/emu_fixture.h"
#include "python_env.h"
#include "tq/tqrt.h"

namespace {

namespace py = pybind11;

// tqmodel bytes of the static network "aff": y = 2 x + 1 over [4, 4], its ONNX graph built with the onnx package.
std::string affine_model() {
    // Serves as the globals of the exec'd script: it passes in packer_path and receives data back.
    py::dict scope;
    // The packer is loaded from its file path under the source tree rather than imported, so no
    // package install is needed.
    scope["packer_path"] = std::string(KOVA_SOURCE_DIR) + "/platform/tools/tqmodel_pack.py";
    py::exec(R"(
import importlib.util
from onnx import TensorProto, helper
spec = importlib.util.spec_from_file_location("tqmodel_pack", packer_path)
p = importlib.util.module_from_spec(spec)
spec.loader.exec_module(p)
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])], "affine",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4, 4])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, 4])],
    [helper.make_tensor("two", TensorProto.FLOAT, [1], [2.0]),
     helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
data = p.pack([p.network("aff", [p.tensor("x")], [p.tensor("y")], [p.stage([[4, 4]], [[4, 4]])],
                         p.onnx_program(model.SerializeToString()))])
)",
             scope);
    // The script must leave a bytes object named data; this needs the interpreter that
    // PythonEnvironment starts.
    return scope["data"].cast<std::string>();
}

struct RuntimeCloser {
    // Lets a unique_ptr destroy the runtime on every exit from the test, including after a failed
    // ASSERT.
    void operator()(void* runtime) const { tqrt_destroy(runtime); }
};

using OnnxLaunchTest = EmuTest;

TEST_F(OnnxLaunchTest, ConcurrentLaunchesOfOneNetworkEachGetTheirOwnResults) {
    const std::string model = affine_model();
    std::unique_ptr<void, RuntimeCloser> runtime(tqrt_create(handle_));
    ASSERT_TRUE(runtime);
    // The network is loaded once, before any thread starts; every thread launches the same "aff".
    ASSERT_TRUE(tqrt_load_tqmodel_data(runtime.get(), model.data(), model.size()));

    constexpr int kThreads = 4;
    constexpr int kLaunches = 25;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // dim_count 2 with dims 4 and 4 gives 16 float32 elements, matching the network's [4,
            // 4] stage.
            tq_tensor_shape_t shape{2, {4, 4}};
            tq_tensor_t in{}, out{};
            if (!tqrt_tensor(&in, runtime.get(), TQ_FLOAT32, shape) ||
                !tqrt_tensor(&out, runtime.get(), TQ_FLOAT32, shape)) {
                ++failures[t];
                return;
            }
            std::vector<float> x(16), y(16), expected(16);
            for (int i = 0; i < 16; ++i) {
                // Inputs differ per thread: thread 1 gets 100..115 and expects 201..231, so
                // results that cross between threads would not match.
                x[i] = static_cast<float>(100 * t + i);
                expected[i] = 2 * x[i] + 1;
            }
            // The input is uploaded once and reused for every launch.
            tq_memcpy_s2d(handle_, in.device_mem, x.data());
            for (int launch = 0; launch < kLaunches; ++launch) {
                // Zeroing y before each launch keeps a launch that writes nothing from passing on
                // the previous launch's result.
                std::fill(y.begin(), y.end(), 0.0f);
                if (!tqrt_launch_tensor_ex(runtime.get(), "aff", &in, 1, &out, 1, true, true) ||
                    tq_memcpy_d2s(handle_, y.data(), out.device_mem) != TQ_SUCCESS || y != expected)
                    ++failures[t];
            }
            // Both tensors' device memory is released here, and only on the path where both were
            // created.
            tq_free_device(handle_, in.device_mem);
            tq_free_device(handle_, out.device_mem);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
