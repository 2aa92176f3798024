/*
 * Tests mat_to_tensor, which fills a tensor from a list of OpenCV matrices. An empty list is a
 * no-op, refusals leave the shape unchanged, three-channel matrices are split into per-channel
 * planes under a new shape, and single-channel matrices fill only the leading bytes. The device
 * fixture also checks that every device allocation made in a test is released.
 */
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "cvwrapper/mat_to_tensor.h"
#include "device_fixture.h"
#include "kova/status.h"

namespace kova {
namespace {

using MatToTensorTest = testing::DeviceTest;

// Returns the refusal message, or an empty string when mat_to_tensor throws nothing.
std::string refusal(std::vector<cv::Mat>& mats, Tensor& tensor) {
    try {
        mat_to_tensor(mats, tensor);
    } catch (const KovaTQImageError& e) {
        return e.what();
    }
    return "";
}

TEST_F(MatToTensorTest, EmptyListLeavesTheTensor) {
    Tensor tensor(handle, {1, 2}, TQ_FLOAT32, true, true);
    std::vector<cv::Mat> none;
    // An empty list returns without touching the tensor.
    mat_to_tensor(none, tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{1, 2}));
}

TEST_F(MatToTensorTest, RefusalsLeaveTheTensorUnchanged) {
    Tensor host_only({1, 2}, TQ_FLOAT32);
    std::vector<cv::Mat> uneven{cv::Mat(4, 6, CV_8UC1), cv::Mat(4, 7, CV_8UC1)};
    // Matrices of different sizes are refused; a tensor built without the handle is refused even
    // with a single matrix.
    EXPECT_EQ(refusal(uneven, host_only), "invalid argument");
    std::vector<cv::Mat> one{cv::Mat(4, 6, CV_8UC1)};
    EXPECT_EQ(refusal(one, host_only), "invalid argument");
    Tensor half(handle, {1, 2}, TQ_FLOAT16, true, true);
    // A float16 tensor is refused as unsupported, and a four-channel matrix as an invalid
    // argument.
    EXPECT_EQ(refusal(one, half), "not supported");
    std::vector<cv::Mat> four{cv::Mat(4, 6, CV_8UC4)};
    Tensor wide(handle, {1, 2}, TQ_FLOAT32, true, true);
    EXPECT_EQ(refusal(four, wide), "invalid argument");
    // Neither refused tensor had its shape changed.
    EXPECT_EQ(half.shape(), (std::vector<int>{1, 2}));
    EXPECT_EQ(wide.shape(), (std::vector<int>{1, 2}));
}

TEST_F(MatToTensorTest, ThreeChannelMatricesBecomePlanes) {
    cv::Mat a(2, 2, CV_8UC3), b(2, 2, CV_8UC3);
    // Each 2×2 three-channel matrix holds 12 interleaved bytes: a holds 0..11 and b holds
    // 100..111.
    for (int i = 0; i < 12; ++i) {
        a.data[i] = static_cast<unsigned char>(i);
        b.data[i] = static_cast<unsigned char>(100 + i);
    }
    std::vector<cv::Mat> mats{a, b};
    Tensor tensor(handle, {1}, TQ_FLOAT32, true, true);
    mat_to_tensor(mats, tensor);
    // The tensor is reshaped from {1} to matrices × channels × rows × columns and filled with
    // float values.
    ASSERT_EQ(tensor.shape(), (std::vector<int>{2, 3, 2, 2}));
    const float* out = static_cast<const float*>(tensor.sys_data());
    // matrix 0, channel 0 holds the first element of every pixel
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 3, 6, 9}));
    EXPECT_EQ(std::vector<float>(out + 4, out + 8), (std::vector<float>{1, 4, 7, 10}));
    // Matrix b starts 3·2·2 = 12 floats in.
    EXPECT_EQ(std::vector<float>(out + 12, out + 16), (std::vector<float>{100, 103, 106, 109}));
}

TEST_F(MatToTensorTest, SingleChannelMatricesFillLeadingPlanes) {
    std::vector<cv::Mat> mats{cv::Mat(2, 3, CV_8UC1, cv::Scalar(5)), cv::Mat(2, 3, CV_8UC1, cv::Scalar(9))};
    Tensor tensor(handle, {2, 3, 2, 3}, TQ_UINT8, true, true);
    // Every byte is preset to 1 so that untouched bytes can be seen.
    std::memset(tensor.sys_data(), 1, tensor.nbytes());
    mat_to_tensor(mats, tensor);
    const auto* out = static_cast<const unsigned char*>(tensor.sys_data());
    EXPECT_EQ(std::vector<unsigned char>(out, out + 12),
              (std::vector<unsigned char>{5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 9, 9}));
    // The two 2×3 matrices fill exactly 12 bytes, and byte 12 keeps its preset 1.
    EXPECT_EQ(out[12], 1);
}

}  // namespace
}  // namespace kova
