#include "cvwrapper/engine_image_preprocess.h"

#include <atomic>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "engine_multi/multi_fixture.h"
#include "image/device_fixture.h"

namespace kova::testing {
namespace {

class EngineImagePreProcessTest : public DeviceTest {
protected:
    TQImage image() { return TQImage(handle_, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE); }

    const NetworkFile model_{"engine_pre", "p.tensor('x', 'float32')", "p.tensor('y', 'float32')",
                             "[[1, 3, 8, 8]], [[1, 3, 8, 8]]", "builtin_program('identity')"};
    Handle handle_{0};
};

// Initialisations replace the running pipeline while another thread pushes into it, so the first
// push into a pipeline (which starts its inference thread) meets the stop of that pipeline (which
// joins the thread); under the thread sanitizer of the sanitizer lane the two must not race. The
// pipeline runs on afterwards.
TEST_F(EngineImagePreProcessTest, ReinitialisationWhileAnotherThreadPushes) {
    // Pushes into a pipeline whose transform is not set yet fail in its stages with a log line
    // each; those lines are not what this test is about.
    const spdlog::level::level_enum level = spdlog::get_level();
    spdlog::set_level(spdlog::level::off);
    EngineImagePreProcess pipeline(model_.path(), 0);
    pipeline.InitImagePreProcess(TQ_RESIZE_TPU_NEAREST, false, 4, 4);
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (int index = 0; !done; ++index) {
            TQImage pushed = image();
            pipeline.PushImage(0, index, pushed);
        }
    });
    for (int i = 0; i < 200; ++i) pipeline.InitImagePreProcess(TQ_RESIZE_TPU_NEAREST, false, 4, 4);
    done = true;
    pusher.join();

    pipeline.InitImagePreProcess(TQ_RESIZE_TPU_NEAREST, false, 4, 4);
    ASSERT_EQ(pipeline.SetConvertAtrr({{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}}), 0);
    TQImage last = image();
    ASSERT_EQ(pipeline.PushImage(0, 7, last), 0);
    pipeline.exhausted();
    auto batch = pipeline.GetBatchData(true);
    EXPECT_EQ(std::get<3>(batch), std::vector<int>{7});
    for (auto& [name, tensor] : std::get<0>(batch)) delete tensor;
    spdlog::set_level(level);
}

}  // namespace
}  // namespace kova::testing
