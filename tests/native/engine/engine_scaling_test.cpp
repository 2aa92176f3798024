#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    const std::string model = ::testing::TempDir() + "scale_int16_" + std::to_string(getpid()) + ".tqmodel";
    testing::write_network(model, "p.tensor('x', 'int16')", "p.tensor('y', 'int16')", "[[2, 3]], [[2, 3]]",
                           "builtin_program('identity')");
    {
        Engine engine(model, 0, SYSIO);
        const std::string graph = engine.get_graph_names()[0];
        std::vector<float> out(6);
        EXPECT_EQ(thrown_message<KovaEngineError>([&] { engine.scale_output_tensor(graph, "y", out.data()); }),
                  "not supported");
    }
    std::remove(model.c_str());
}

}  // namespace
}  // namespace kova
