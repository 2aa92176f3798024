#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_multi/multi_fixture.h"
#include "kova/graph.h"
#include "kova/handle.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "tq/emu.h"
#include "tq/tqrt.h"

namespace kova {
namespace {

using testing::thrown_message;

// A graph whose tensors were freed has no current shapes: a launch is refused with the graph's own
// error (not an index past its empty descriptors) until the next allocation, which launches again.
TEST(GraphFree, LaunchesAreRefusedUntilTheNextAllocation) {
    tqemu_reset();
    const testing::NetworkFile model("graph_free", "p.tensor('x')", "p.tensor('y')", "[[1, 4]], [[1, 4]]",
                                     "builtin_program('identity')");
    const Handle handle(0);
    std::unique_ptr<void, decltype(&tqrt_destroy)> runtime(tqrt_create(handle.data()), &tqrt_destroy);
    ASSERT_TRUE(tqrt_load_tqmodel(runtime.get(), model.path().c_str()));
    DtypeMap input_dtypes{{"x", TQ_FLOAT32}};
    DtypeMap output_dtypes{{"y", TQ_FLOAT32}};
    ShapeMap input_shapes{{"x", {1, 4}}};
    ShapeMap output_shapes{{"y", {1, 4}}};
    {
        Graph graph(handle.data(), runtime.get(), "net");
        graph.init_dtypes(&input_dtypes, &output_dtypes);
        ASSERT_EQ(graph.alloc_tensors(SYSIO, &input_shapes, &output_shapes), 0);
        graph.free();
        EXPECT_EQ(thrown_message<KovaEngineError>([&] { graph.inference({}); }), "Graph related error!");
        graph.reshape();  // nothing to reshape
        EXPECT_EQ(graph.get_input_tensor("x"), nullptr);

        ASSERT_EQ(graph.alloc_tensors(SYSIO, &input_shapes, &output_shapes), 0);
        float* input = static_cast<float*>(graph.get_input_tensor("x")->sys_data());
        for (int i = 0; i < 4; ++i) input[i] = static_cast<float>(i + 1);
        graph.inference({});
        const float* output = static_cast<const float*>(graph.get_output_tensor("y")->sys_data());
        EXPECT_EQ(std::vector<float>(output, output + 4), (std::vector<float>{1, 2, 3, 4}));
    }
}

}  // namespace
}  // namespace kova
