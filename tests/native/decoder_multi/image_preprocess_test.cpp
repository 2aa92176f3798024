#include "cvwrapper/image_preprocess.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "image/device_fixture.h"

namespace kova::testing {
namespace {

// The stage threads hand images over through the pipeline's queues; these tests drive them from
// several threads (and run under the thread sanitizer in the sanitizer lane).
class ImagePreProcessTest : public DeviceTest {
protected:
    std::unique_ptr<ImagePreProcess> pipeline(bool mats) {
        auto pre = std::make_unique<ImagePreProcess>(4, TQ_RESIZE_TPU_NEAREST, 0, 4, 4, mats);
        pre->SetResizeImageAtrr(8, 8, false, DATA_TYPE_EXT_FLOAT32);
        pre->SetConvertAtrr({{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}});
        return pre;
    }
    TQImage image() { return TQImage(handle_, 6, 10, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE); }
    Handle handle_{0};
};

// A pusher that meets a full input retries while the retrieval takes batches: every image comes
// out once, in push order, with its picture or matrix; the last two in a partial batch once the
// pusher declared the input exhausted.
TEST_F(ImagePreProcessTest, BatchesCrossThreadsInPushOrder) {
    constexpr int kImages = 22;
    for (bool mats : {false, true}) {
        auto pre = pipeline(mats);
        std::thread pusher([&] {
            for (int i = 0; i < kImages; ++i) {
                TQImage img = image();
                while (pre->PushImage(1, i, img) == 2) std::this_thread::yield();
            }
            pre->exhausted();
        });
        std::vector<int> indices, sizes;
        while (static_cast<int>(indices.size()) < kImages) {
            std::vector<int> got;
            size_t pictures = 0;
            if (mats) {
                auto batch = pre->GetBatchData_CV();
                got = std::get<3>(batch);
                pictures = std::get<1>(batch).size();
            } else {
                auto batch = pre->GetBatchData();
                got = std::get<3>(batch);
                pictures = std::get<1>(batch).size();
            }
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(pictures, got.size());
            sizes.push_back(static_cast<int>(got.size()));
            indices.insert(indices.end(), got.begin(), got.end());
        }
        pusher.join();
        std::vector<int> expected(kImages);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(indices, expected) << "mats " << mats;
        EXPECT_EQ(sizes, (std::vector<int>{4, 4, 4, 4, 4, 2})) << "mats " << mats;
    }
}

// Once the last batch is retrieved after exhausted(), the pipeline says it is drained at once: a
// caller that stops on the flag must never see it false with nothing left to come.
TEST_F(ImagePreProcessTest, DrainedAsSoonAsTheLastBatchIsRetrieved) {
    for (int round = 0; round < 200; ++round) {
        auto pre = pipeline(false);
        TQImage img = image();
        ASSERT_EQ(pre->PushImage(0, 0, img), 0);
        pre->exhausted();
        ASSERT_EQ(std::get<3>(pre->GetBatchData()), std::vector<int>{0});
        ASSERT_TRUE(pre->get_exhausted_flag()) << "round " << round;
    }
}

// Stopping ends a retrieval that waits for a batch and the stages that wait for images; the
// input stays open, so a push still gets its code.
TEST_F(ImagePreProcessTest, StopEndsWaitingRetrievalAndStages) {
    auto pre = pipeline(true);
    TQImage first = image();
    ASSERT_EQ(pre->PushImage(0, 0, first), 0);
    std::thread retrieval([&] { EXPECT_TRUE(std::get<2>(pre->GetBatchData_CV()).empty()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pre->stop_thread();
    retrieval.join();
    TQImage late = image();
    EXPECT_EQ(pre->PushImage(0, 1, late), 0);
    pre.reset();  // joins the stages
}

}  // namespace
}  // namespace kova::testing
