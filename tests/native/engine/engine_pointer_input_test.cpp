#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_multi/multi_fixture.h"
#include "kova/engine.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "tq/emu.h"

namespace kova {
namespace {

using testing::thrown_message;

const std::string kGraph = "net";
const std::vector<float> kSmall{0.25f, 0.75f, 1.25f, 1.75f};                 // [1, 4]
const std::vector<float> kLarge{3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f, 6.0f, 6.5f};  // [2, 4]

std::tuple<long long, long long, long long> live_memory() {
    tqemu_counters_t counters;
    tqemu_get_counters(-1, &counters);
    return {counters.live_allocations, counters.live_bytes, counters.live_mappings};
}

// Runs the graph through the pointer-input form on `values` at [n, 4].
void process_pointer(Engine& engine, const std::vector<float>& values) {
    std::map<std::string, std::vector<int>> shapes{{"x", {static_cast<int>(values.size() / 4), 4}}};
    std::map<std::string, void*> data{{"x", const_cast<float*>(values.data())}};
    engine.process(kGraph, shapes, data);
}

// The graph's output at its current shape, as float through the output's scale.
std::vector<float> output(Engine& engine) {
    const std::vector<int> shape = engine.get_output_shape(kGraph, "y");
    std::vector<float> values(static_cast<size_t>(shape[0]) * shape[1]);
    engine.scale_output_tensor(kGraph, "y", values.data());
    return values;
}

// (output element type, how the input's growth finds no device memory: injected or no room left)
using GrowthCase = std::tuple<std::string, std::string>;

class PointerInputGrowth : public ::testing::TestWithParam<GrowthCase> {
protected:
    void SetUp() override { tqemu_reset(); }
    void TearDown() override { tqemu_reset(); }

    static void make_growth_fail(const std::string& shortage) {
        if (shortage == "allocation") {
            tqemu_fail_next("tq_malloc_device_byte_heap_mask", 1);
        } else {
            tqemu_counters_t counters;
            tqemu_get_counters(0, &counters);
            tqemu_set_memory_size(0, static_cast<unsigned long long>(counters.live_bytes));
        }
    }
};

// A float32 input that cannot grow from [1, 4] to [2, 4] fails that call only: the graph keeps its input shape,
// its input tensor (memory, mapping and values) and the outputs of the last good call, and the retry grows it.
TEST_P(PointerInputGrowth, AFailedGrowthKeepsTheShapesAndTensorsAndTheRetryGrows) {
    const auto& [output_type, shortage] = GetParam();
    const std::string scale = output_type == "float32" ? "1.0" : "0.25";
    const auto baseline = live_memory();
    {
        const testing::NetworkFile model("pointer_growth", "p.tensor('x')",
                                         "p.tensor('y', '" + output_type + "', " + scale + ")", "[[2, 4]], [[2, 4]]",
                                         "builtin_program('identity')", "dynamic=True");
        Engine engine(model.path(), 0, SYSIO);
        process_pointer(engine, kSmall);  // the input shrinks to [1, 4]
        ASSERT_EQ(output(engine), kSmall);
        const Tensor* input = engine.get_input_tensor(kGraph, "x");
        const unsigned long long address = tq_mem_get_device_addr(input->dev_data());
        const auto before = live_memory();

        make_growth_fail(shortage);
        EXPECT_EQ(thrown_message<KovaRuntimeError>([&] { process_pointer(engine, kLarge); }),
                  "no enough device memory");
        EXPECT_EQ(live_memory(), before);
        EXPECT_EQ(engine.get_input_shape(kGraph, "x"), (std::vector<int>{1, 4}));
        EXPECT_EQ(engine.get_output_shape(kGraph, "y"), (std::vector<int>{1, 4}));
        ASSERT_EQ(engine.get_input_tensor(kGraph, "x"), input);
        EXPECT_EQ(tq_mem_get_device_addr(input->dev_data()), address);
        ASSERT_NE(input->sys_data(), nullptr);
        EXPECT_EQ(std::vector<float>(static_cast<const float*>(input->sys_data()),
                                     static_cast<const float*>(input->sys_data()) + 4),
                  kSmall);
        // A launch without new inputs still runs on the last good call's input.
        engine.process(kGraph, std::vector<int>{});
        EXPECT_EQ(output(engine), kSmall);

        tqemu_reset();
        process_pointer(engine, kLarge);
        EXPECT_EQ(engine.get_input_shape(kGraph, "x"), (std::vector<int>{2, 4}));
        EXPECT_EQ(output(engine), kLarge);
        process_pointer(engine, kSmall);
        EXPECT_EQ(output(engine), kSmall);
    }
    EXPECT_EQ(live_memory(), baseline);
}

INSTANTIATE_TEST_SUITE_P(OutputTypes, PointerInputGrowth,
                         ::testing::Combine(::testing::Values("float32", "int8", "uint8", "int32"),
                                            ::testing::Values("allocation", "no_room")),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace kova
