#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/emu_fixture.h"
#include "tq/tqcv.h"

// Images of the vision library made from and read back into host matrices; every image made here is
// destroyed after the test (before the leak check).
class TqcvTest : public EmuTest {
protected:
    void TearDown() override {
        for (auto& image : images_) tq_image_destroy(image);
        EmuTest::TearDown();
    }

    // A created image without memory.
    tq_image empty(int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype = DATA_TYPE_EXT_1N_BYTE) {
        tq_image image{};
        EXPECT_EQ(tq_image_create(handle_, h, w, format, dtype, &image, nullptr), TQ_SUCCESS);
        images_.push_back(image);
        return image;
    }

    // An image with memory holding the planes (one matrix per plane, rows x row bytes as laid out).
    tq_image upload(const std::vector<cv::Mat>& planes, int h, int w, tq_image_format_ext format,
                    tq_image_data_format_ext dtype = DATA_TYPE_EXT_1N_BYTE) {
        tq_image image = empty(h, w, format, dtype);
        EXPECT_EQ(tq_image_alloc_dev_mem(image, 0), TQ_SUCCESS);
        std::vector<void*> host;
        std::vector<cv::Mat> compact;
        for (const cv::Mat& p : planes) compact.push_back(p.isContinuous() ? p : p.clone());
        for (cv::Mat& p : compact) host.push_back(p.data);
        EXPECT_EQ(tq_image_copy_host_to_device(image, host.data()), TQ_SUCCESS);
        return image;
    }

    // Plane i as rows x stride bytes (type CV_8UC1), or as `type` over the row's elements.
    cv::Mat plane(tq_image image, int i, int type = CV_8UC1, int cols = 0) {
        int sizes[4], strides[4];
        tq_mem_desc_t mem[4];
        EXPECT_EQ(tq_image_get_byte_size(image, sizes), TQ_SUCCESS);
        EXPECT_EQ(tq_image_get_stride(image, strides), TQ_SUCCESS);
        EXPECT_EQ(tq_image_get_device_mem(image, mem), TQ_SUCCESS);
        cv::Mat bytes(sizes[i] / strides[i], strides[i], CV_8UC1);
        EXPECT_EQ(tq_memcpy_d2s_partial(handle_, bytes.data, mem[i], sizes[i]), TQ_SUCCESS);
        if (type == CV_8UC1 && cols == 0) return bytes;
        return cv::Mat(bytes.rows, cols, type, bytes.data, strides[i]).clone();
    }

    // The three colour planes of a planar image merged into one host matrix in plane order.
    cv::Mat planar(tq_image image, int type = CV_8UC1) {
        cv::Mat all = plane(image, 0, type, image.width);
        std::vector<cv::Mat> parts;
        for (int c = 0; c < 3; ++c) parts.push_back(all.rowRange(c * image.height, (c + 1) * image.height));
        cv::Mat merged;
        cv::merge(parts, merged);
        return merged;
    }

    std::vector<tq_image> images_;
};

// The BGR planes of a packed image stacked as one planar plane.
inline cv::Mat stacked(const cv::Mat& bgr) {
    std::vector<cv::Mat> parts;
    cv::split(bgr, parts);
    cv::Mat out;
    cv::vconcat(parts, out);
    return out;
}

// Largest absolute difference between two matrices of one size and type.
inline double max_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }
