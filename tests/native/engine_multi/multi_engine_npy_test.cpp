/*
 * Tests MultiEngine_CC's numpy-facing paths on one affine network, y = 2x + 1, with 2×3 inputs and
 * two workers on device 0. PushData queues items that GetResultNpy later joins in push order.
 * process and process_2 run whole arrays that are split into sub-batches. The order of calls
 * matters: while pushed items are still uncollected, both process calls are refused. The suite
 * packs the network once, and each test resets the emulator and builds its own engine.
 */
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine_multi/multi_engine_cc.h"
#include "engine_multi/multi_fixture.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "tq/emu.h"

namespace kova {
namespace {

using testing::np_array;
using testing::np_equal;
using testing::thrown_message;
namespace py = pybind11;
using Arrays = std::map<std::string, py::array_t<float>>;

// y = 2x + 1 on batches of two samples of three values, two workers on the one TPU.
class MultiEngineNpy : public ::testing::Test {
protected:
    // Packing runs Python, so it happens once per suite; resetting model_ in TearDownTestSuite
    // destroys the NetworkFile, which removes the packed file.
    static void SetUpTestSuite() {
        model_ = std::make_unique<testing::NetworkFile>("multi_npy_affine", "p.tensor('x')", "p.tensor('y')",
                                                        "[[2, 3]], [[2, 3]]", "builtin_program('affine', a=2.0, b=1.0)");
    }
    static void TearDownTestSuite() { model_.reset(); }
    // Resetting the emulator keeps device state from one test out of the next.
    void SetUp() override { tqemu_reset(); }

    std::unique_ptr<MultiEngine::MultiEngine_CC> engine(bool sys_out = true) {
        // The device list {0, 0} makes two workers on device 0. sys_out false keeps outputs on the
        // device, and the last test shows GetResultNpy then returns no arrays.
        return std::make_unique<MultiEngine::MultiEngine_CC>(model_->path(), std::vector<int>{0, 0}, sys_out, 0);
    }
    // Host tensor x of one sub-batch holding first, first + 1, ...
    static TensorMap sub_batch(float first) {
        // Allocated with new: the pushes below pass true for their items, and the one tensor
        // pushed with false is deleted by the test itself.
        auto* x = new Tensor({2, 3}, TQ_FLOAT32);
        for (int i = 0; i < 6; ++i) static_cast<float*>(x->sys_data())[i] = first + i;
        return {{"x", x}};
    }

    static std::unique_ptr<testing::NetworkFile> model_;
};

std::unique_ptr<testing::NetworkFile> MultiEngineNpy::model_;

TEST_F(MultiEngineNpy, GetResultNpyJoinsPushedItemsInPushOrder) {
    auto multi = engine();
    TensorMap kept = sub_batch(100);
    for (float first : {0.0f, 6.0f}) {
        TensorMap item = sub_batch(first);
        // PushData returns 1 for each queued item; an empty map returns 0.
        EXPECT_EQ(multi->PushData(item, true), 1);
    }
    EXPECT_EQ(multi->PushData(kept, false), 1);
    Arrays got = multi->GetResultNpy();
    ASSERT_EQ(got.size(), 1u);
    // Rows come out in push order: 0..5, then 6..11, then the kept 100..105. This gives a 6×3
    // array whose first row is 1, 3, 5 and whose last row is 201, 203, 209... that is, 2·100+1
    // through 2·105+1.
    EXPECT_TRUE(np_equal(got["y"], np_array("np.concatenate([np.arange(12), np.arange(100, 106)]).reshape(6, 3) * 2 + 1")));
    // the tensors pushed without the delete flag stay the caller's
    EXPECT_EQ(static_cast<float*>(kept["x"]->sys_data())[5], 105.0f);
    // The delete flag was false, so freeing this tensor is still the caller's job.
    delete kept["x"];

    // a second round numbers its items from the start again
    TensorMap again = sub_batch(-6);
    ASSERT_EQ(multi->PushData(again, true), 1);
    // Inputs -6..-1 map to -11, -9, …, -1 as a single 2×3 result.
    EXPECT_TRUE(np_equal(multi->GetResultNpy()["y"], np_array("np.arange(-6, 0).reshape(2, 3) * 2 + 1")));
}

TEST_F(MultiEngineNpy, GetResultNpyWithNothingPushedIsRefused) {
    auto multi = engine();
    TensorMap empty;
    // An empty map queues nothing, so the collect call has nothing to wait for and throws with
    // status 3008.
    EXPECT_EQ(multi->PushData(empty, true), 0);
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { multi->GetResultNpy(); }), "Input Empty! (status 3008)");
}

TEST_F(MultiEngineNpy, GetResultNpyReportsAFailedItemAfterWaitingForAll) {
    auto multi = engine();
    TensorMap good = sub_batch(0);
    // The name z matches no input of the network, so this item fails.
    TensorMap wrong = {{"z", new Tensor({2, 3}, TQ_FLOAT32)}};
    multi->PushData(good, true);
    multi->PushData(wrong, true);
    // The error for the failed item is thrown only after every pushed item has finished, so the
    // queue is empty afterwards.
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { multi->GetResultNpy(); }),
              "Input Tensor map error! (status 3002)");
    // nothing is left waiting: the next round runs normally
    TensorMap next = sub_batch(1);
    multi->PushData(next, true);
    // Inputs 1..6 map to 3, 5, …, 13.
    EXPECT_TRUE(np_equal(multi->GetResultNpy()["y"], np_array("np.arange(1, 7).reshape(2, 3) * 2 + 1")));
}

TEST_F(MultiEngineNpy, GetResultNpyGivesNoArraysWhenOutputsStayOnTheDevice) {
    // With outputs left on the device, there is no host data to turn into arrays.
    auto multi = engine(false);
    TensorMap item = sub_batch(0);
    multi->PushData(item, true);
    EXPECT_TRUE(multi->GetResultNpy().empty());
}

// Items pushed for GetResultNpy would be mixed into a process call's results.
TEST_F(MultiEngineNpy, ProcessCallsWaitUntilPushedItemsAreCollected) {
    auto multi = engine();
    TensorMap item = sub_batch(0);
    multi->PushData(item, true);
    Arrays input = {{"x", np_array("np.zeros((2, 3), np.float32)")}};
    // Both process calls refuse with status 3007 while a pushed item waits; the item stays queued
    // and is collected on the next line.
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { multi->process_2(input); }),
              "1 pushed items wait for GetResultNpy! (status 3007)");
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { multi->process(input); }),
              "1 pushed items wait for GetResultNpy! (status 3007)");
    EXPECT_TRUE(np_equal(multi->GetResultNpy()["y"], np_array("np.arange(6).reshape(2, 3) * 2 + 1")));
}

TEST_F(MultiEngineNpy, Process2SplitsAnyLayoutAndMatchesTheNumpyProcess) {
    auto multi = engine();
    // eight samples as a strided float32 view
    Arrays input = {{"x", np_array("np.arange(24, dtype=np.float32).reshape(3, 8).T")}};
    Arrays got = multi->process_2(input);
    EXPECT_TRUE(np_equal(got["y"], np_array("np.arange(24).reshape(3, 8).T * 2 + 1")));
    EXPECT_TRUE(np_equal(got["y"], multi->process(input)["y"]));

    Arrays none = {{"x", np_array("np.zeros((0, 3), np.float32)")}};
    // An input with zero rows gives a y with zero rows, not an error.
    EXPECT_EQ(multi->process_2(none)["y"].shape(0), 0);
}

TEST_F(MultiEngineNpy, Process2RefusesInputsItCannotSplitAndQueuesNothing) {
    auto multi = engine();
    struct Case {
        std::map<std::string, const char*> arrays;
        const char* message;
    } cases[] = {
        {{{"x", "np.zeros((5, 3), np.float32)"}}, "Batch Size not support!"},
        {{{"z", "np.zeros((4, 3), np.float32)"}}, "Error Tensor map!"},
        // z has a third sub-batch that x lacks
        {{{"x", "np.zeros((4, 3), np.float32)"}, {"z", "np.zeros((6, 3), np.float32)"}}, "Error Tensor map!"},
        {{{"x", "np.zeros((4, 2), np.float32)"}}, "Input tensor x holds 4 values, 6 needed"},
    };
    // 5 rows do not split into sub-batches of 2. z is not an input of the network. With 6 rows, z
    // has three sub-batches where x has two. Each 2×2 sub-batch of the 4×2 array holds 4 values
    // where the tensor needs 6. Each case is refused with status 3007.
    for (const auto& c : cases) {
        Arrays input;
        for (const auto& [name, expression] : c.arrays) input[name] = np_array(expression);
        EXPECT_EQ(thrown_message<KovaEngineError>([&] { multi->process_2(input); }),
                  std::string(c.message) + " (status 3007)");
    }
    Arrays good = {{"x", np_array("np.ones((2, 3), np.float32)")}};
    // Ones map to 3. That this call runs normally shows the refused calls left nothing in the
    // queue.
    EXPECT_TRUE(np_equal(multi->process_2(good)["y"], np_array("np.full((2, 3), 3)")));
}

TEST_F(MultiEngineNpy, CreateInputTensorsMapSysGivesZeroedHostTensorsOfTheGraph) {
    auto multi = engine();
    // One zeroed host tensor per graph input, owned by the caller, which deletes it at the end.
    TensorMap tensors = multi->create_input_tensors_map_sys();
    ASSERT_EQ(tensors.size(), 1u);
    Tensor* x = tensors.at("x");
    EXPECT_EQ(x->shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(x->dtype(), TQ_FLOAT32);
    EXPECT_TRUE(x->own_sys_data());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<float*>(x->sys_data())[i], 0.0f);
    delete x;
}

}  // namespace
}  // namespace kova
