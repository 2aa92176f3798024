#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "engine_multi/multi_fixture.h"
#include "kova/engine.h"
#include "kova/status.h"
#include "tq/emu.h"

namespace kova {
namespace {

using testing::thrown_message;

// An output of a type without a float conversion is refused as unsupported, not as too small.
TEST(EngineScaling, ScaleOutputOfAnUnsupportedTypeIsNotSupported) {
    tqemu_reset();
    const testing::NetworkFile model("scale_int16", "p.tensor('x', 'int16')", "p.tensor('y', 'int16')",
                                     "[[2, 3]], [[2, 3]]", "builtin_program('identity')");
    Engine engine(model.path(), 0, SYSIO);
    const std::string graph = engine.get_graph_names()[0];
    std::vector<float> out(6);
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { engine.scale_output_tensor(graph, "y", out.data()); }),
              "not supported");
}

// A null pointer converts nothing and logs both pointers; the int8 converter's line carries its "0x".
TEST(EngineScaling, ConvertersRefuseNullPointersWithTheirLogLine) {
    tqemu_reset();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%v");
    auto logger = spdlog::default_logger();
    logger->sinks().push_back(sink);
    Engine engine(0);
    std::vector<int8_t> out(3, 7);
    engine.scale_fp32_to_int8(nullptr, out.data(), 1.0f, 3);
    float in[3] = {1.0f, 2.0f, 3.0f};
    engine.scale_fp32_to_uint8(in, nullptr, 1.0f, 3);
    logger->sinks().pop_back();
    const std::string text = log.str();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^param err, src=0x0x0, dst=0x[0-9a-f]+\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nparam err, src=0x[0-9a-f]+, dst=0x0\n$)"))) << text;
    EXPECT_EQ(out, std::vector<int8_t>(3, 7));
}

}  // namespace
}  // namespace kova
