// The asynchronous post-processors from plain C++ (no interpreter): push, results, ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kova/postprocess_async.h"
#include "kova/tensor.h"

namespace {

// The rows of the three YOLOX grids for a 416 input at strides 8, 16 and 32: 52², 26² and 13².
constexpr int kRows = 52 * 52 + 26 * 26 + 13 * 13;

kova::Tensor* yolox_output_with_one_box() {
    auto* t = new kova::Tensor({1, kRows, 85}, TQ_FLOAT32);
    // Row 60 of the stride-8 grid lies at grid x 8, y 1; index 4 holds objectness and 5+16 the
    // score of class 16.
    float* row = static_cast<float*>(t->sys_data()) + 60 * 85;  // stride 8, column 8, row 1
    row[4] = 0.9f;
    row[5 + 16] = 0.8f;
    return t;
}

// With zero box offsets, the centre is (8·8, 1·8) = (64, 8) and the size 8, so x1 = 60 and y2 =
// 12; the score is 0.9·0.8 = 0.72.
TEST(AsyncPostNative, YoloxResultWithoutInterpreter) {
    kova::algo_yolox_post post({1, kRows, 85}, 416, 416);
    kova::TensorPTRWithName input("output", yolox_output_with_one_box());
    // One channel id and one image id per push; 0 means the push was accepted.
    ASSERT_EQ(post.push_data({4}, {9}, input, {0.5f}, {0.45f}, {416}, {416}, {{0, 0, 416, 416}}), 0);
    auto [boxes, channel, image] = post.get_result();
    EXPECT_EQ(channel, 4);
    EXPECT_EQ(image, 9);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].class_id, 16);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.72f);
    EXPECT_FLOAT_EQ(boxes[0].x1, 8 * 8 - 4);
    EXPECT_FLOAT_EQ(boxes[0].y2, 8 + 4);
}

TEST(AsyncPostNative, RefusedPushLeavesTheTensorToTheCaller) {
    kova::algo_yolox_post post({1, kRows, 85}, 416, 416);
    kova::TensorPTRWithName input("output", yolox_output_with_one_box());
    // Two channel and image ids with a single tensor are refused with 50004, and the tensor stays
    // with the caller.
    EXPECT_EQ(post.push_data({0, 1}, {0, 1}, input, {0.5f}, {0.45f}, {416}, {416}, {{0, 0, 416, 416}}), 50004);
    kova::ReleaseTensorPtr(input);  // still ours to free
    // ReleaseTensorPtr frees the tensor and nulls the data pointer.
    EXPECT_EQ(input.data, nullptr);
}

}  // namespace
