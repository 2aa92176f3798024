/*
 * Tests the device image copy helpers and the base64 codec against the emulated device. The copy
 * helpers move rows between different strides, place a small image inside a larger one with an
 * optional fill colour, and turn device images into OpenCV host matrices. ImageCopyTest creates
 * images with explicit strides, uploads host bytes and reads one plane back, including its row
 * padding. It records every image so that TearDown frees each one before the base fixture tears
 * down. Base64Test wraps host strings as memory descriptors and sizes its outputs so that any
 * overrun shows.
 */
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/emu_fixture.h"
#include "tq/tqcv.h"
#include "tq/tqcv_mat.h"

class ImageCopyTest : public EmuTest {
protected:
    // An allocated image with the given strides (null: defaults).
    tq_image make(int h, int w, tq_image_format_ext format, int* strides = nullptr,
                  tq_image_data_format_ext dtype = DATA_TYPE_EXT_1N_BYTE) {
        tq_image image{};
        EXPECT_EQ(tq_image_create(handle_, h, w, format, dtype, &image, strides), TQ_SUCCESS);
        // The contiguous block is allocated and the image is recorded at once, so TearDown frees
        // it even when a later expectation fails.
        EXPECT_EQ(tq_image_alloc_contiguous_mem_heap_mask(1, &image, 6), TQ_SUCCESS);
        images_.push_back(image);
        return image;
    }
    std::vector<uint8_t> plane_bytes(tq_image image, int plane = 0) {
        int sizes[4];
        tq_mem_desc_t mem[4];
        // The byte count includes row padding, so a 2x5 gray image with a 64-byte stride reads
        // back 128 bytes.
        EXPECT_EQ(tq_image_get_byte_size(image, sizes), TQ_SUCCESS);
        EXPECT_EQ(tq_image_get_device_mem(image, mem), TQ_SUCCESS);
        std::vector<uint8_t> out(sizes[plane]);
        EXPECT_EQ(tq_memcpy_d2s_partial(handle_, out.data(), mem[plane], sizes[plane]), TQ_SUCCESS);
        return out;
    }
    void fill(tq_image image, const std::vector<uint8_t>& bytes) {
        // Only one host pointer is passed, so this suits formats stored in a single device plane;
        // NV12 needs two pointers, as the matrix test shows.
        void* planes[1] = {const_cast<uint8_t*>(bytes.data())};
        ASSERT_EQ(tq_image_copy_host_to_device(image, planes), TQ_SUCCESS);
    }
    void TearDown() override {
        // Each image's memory is freed before its descriptor is destroyed.
        for (auto& image : images_) {
            tq_image_free_contiguous_mem(1, &image);
            tq_image_destroy(image);
        }
        EmuTest::TearDown();
    }
    std::vector<tq_image> images_;
};

TEST_F(ImageCopyTest, WidthAlignMovesRowsAcrossStrides) {
    // The source rows are packed back to back in 10 bytes, while destination row 1 starts at byte
    // 64; filling the destination with 0xEE makes any byte the copy skips visible.
    int compact[1] = {5};
    int wide[1] = {64};
    tq_image src = make(2, 5, FORMAT_GRAY, compact);
    tq_image dst = make(2, 5, FORMAT_GRAY, wide);
    std::vector<uint8_t> pixels(10);
    std::iota(pixels.begin(), pixels.end(), 1);
    fill(src, pixels);
    fill(dst, std::vector<uint8_t>(128, 0xEE));
    ASSERT_EQ(tqcv_width_align(handle_, src, dst), TQ_SUCCESS);
    auto out = plane_bytes(dst);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 64, out.begin() + 69), (std::vector<uint8_t>{6, 7, 8, 9, 10}));
    EXPECT_EQ(out[5], 0xEE);  // the row padding is left alone

    tq_image other = make(2, 6, FORMAT_GRAY);
    // A width of 6 against 5 is refused.
    EXPECT_NE(tqcv_width_align(handle_, src, other), TQ_SUCCESS);
}

TEST_F(ImageCopyTest, CopyToPlacesTheInputAndPadsTheRest) {
    tq_image in = make(1, 2, FORMAT_BGR_PACKED);
    tq_image out = make(2, 3, FORMAT_BGR_PACKED);
    fill(in, {1, 2, 3, 4, 5, 6});
    // The output rows are 9 bytes wide, so placing the input at column 1, row 1 puts it at byte
    // 9+3=12 through the end, while pixels 0 and 3 get the fill colour.
    tqcv_copy_request request{1, 1, 10, 20, 30, 1};
    ASSERT_EQ(tqcv_image_copy_to(handle_, request, in, out), TQ_SUCCESS);
    const std::vector<uint8_t> padding = {30, 20, 10};  // blue, green, red
    auto bytes = plane_bytes(out);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3), padding);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.begin() + 12), padding);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    request.start_x = 2;  // would reach past the right edge
    // A column of 2 plus the 2-pixel width needs 4 columns, but the output has only 3.
    EXPECT_EQ(tqcv_image_copy_to(handle_, request, in, out), TQ_ERR_RANGE);
    tq_image gray = make(2, 3, FORMAT_GRAY);
    // A packed BGR input into a gray output is refused.
    EXPECT_NE(tqcv_image_copy_to(handle_, tqcv_copy_request{}, in, gray), TQ_SUCCESS);
}

TEST_F(ImageCopyTest, PlanarCopyWithoutPaddingLeavesTheRestAlone) {
    tq_image in = make(1, 1, FORMAT_RGB_PLANAR);
    tq_image out = make(2, 2, FORMAT_RGB_PLANAR);
    fill(out, std::vector<uint8_t>(12, 9));
    fill(in, {1, 2, 3});
    // Placing the single pixel at column 1, row 0 writes index 1 of each 4-byte colour plane; with
    // the last request field 0, every other byte keeps its 9.
    ASSERT_EQ(tqcv_image_copy_to(handle_, tqcv_copy_request{1, 0, 0, 0, 0, 0}, in, out), TQ_SUCCESS);
    EXPECT_EQ(plane_bytes(out), (std::vector<uint8_t>{9, 1, 9, 9, 9, 2, 9, 9, 9, 3, 9, 9}));
}

TEST_F(ImageCopyTest, ToMatGivesBgrHostPictures) {
    tq_image planar = make(1, 2, FORMAT_RGB_PLANAR);
    fill(planar, {10, 11, 20, 21, 30, 31});  // R plane, G plane, B plane
    cv::Mat mat;
    ASSERT_EQ(cv::tqcv::toMAT(&planar, mat, true, cv::tqcv::kTqcvCscToBgr), 0);
    ASSERT_EQ(mat.type(), CV_8UC3);
    // Pixel (0,1) has R 11, G 21 and B 31, and the matrix stores them in blue, green, red order.
    EXPECT_EQ(mat.at<cv::Vec3b>(0, 1), cv::Vec3b(31, 21, 11));

    tq_image gray = make(2, 2, FORMAT_GRAY);
    fill(gray, {1, 2, 3, 4});
    // Gray input stays single channel, and element (1,0) is the third byte, 3.
    ASSERT_EQ(cv::tqcv::toMAT(&gray, mat, true, cv::tqcv::kTqcvCscToBgr), 0);
    EXPECT_EQ(mat.type(), CV_8UC1);
    EXPECT_EQ(mat.at<uint8_t>(1, 0), 3);

    tq_image nv12 = make(2, 2, FORMAT_NV12);
    void* planes[2];
    // Y, U and V all at 128 give a neutral colour; the tolerance of 3 allows for rounding in the
    // conversion.
    std::vector<uint8_t> y(4, 128), uv(2, 128);
    planes[0] = y.data();
    planes[1] = uv.data();
    ASSERT_EQ(tq_image_copy_host_to_device(nv12, planes), TQ_SUCCESS);
    ASSERT_EQ(cv::tqcv::toMAT(&nv12, mat, true, cv::tqcv::kTqcvCscToBgr), 0);
    EXPECT_EQ(mat.type(), CV_8UC3);
    EXPECT_NEAR(mat.at<cv::Vec3b>(1, 1)[1], 130, 3);  // mid grey

    tq_image floats = make(1, 1, FORMAT_GRAY, nullptr, DATA_TYPE_EXT_FLOAT32);
    cv::Mat untouched(1, 1, CV_8UC1, cv::Scalar(7));
    // Float data is refused, and the destination matrix keeps its old value.
    EXPECT_NE(cv::tqcv::toMAT(&floats, untouched, true, cv::tqcv::kTqcvCscToBgr), 0);
    EXPECT_EQ(untouched.at<uint8_t>(0, 0), 7);
    tq_image empty{};
    EXPECT_NE(cv::tqcv::toMAT(&empty, mat, true, cv::tqcv::kTqcvCscToBgr), 0);
}

class Base64Test : public EmuTest {
protected:
    std::string encode(const std::string& text) {
        // Four characters come out per started group of three bytes, so "foob" (4 bytes) gives
        // (4+2)/3*4 = 8 characters; lengths[1] receives the written count.
        std::string out((text.size() + 2) / 3 * 4, '\0');
        unsigned long long lengths[2] = {text.size(), 0};
        EXPECT_EQ(tqcv_base64_enc(handle_, tq_mem_from_system(const_cast<char*>(text.data())),
                                  tq_mem_from_system(out.data()), lengths),
                  TQ_SUCCESS);
        EXPECT_EQ(lengths[1], out.size());
        return out;
    }
    // Decoded text, or "<error>" when the decoder refuses.
    std::string decode(const std::string& text) {
        // The buffer is the largest possible decoded size plus one '#' sentinel; for "Zm9vYg=="
        // that is 6+1 bytes, and lengths[1] comes back as 4.
        std::string out(text.size() / 4 * 3 + 1, '#');
        unsigned long long lengths[2] = {text.size(), 0};
        if (tqcv_base64_dec(handle_, tq_mem_from_system(const_cast<char*>(text.data())),
                            tq_mem_from_system(out.data()), lengths) != TQ_SUCCESS) {
            return "<error>";
        }
        EXPECT_EQ(out[text.size() / 4 * 3], '#');  // never past the largest decoded size
        return out.substr(0, lengths[1]);
    }
};

TEST_F(Base64Test, StandardVectorsRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain), coded);
        EXPECT_EQ(decode(coded), plain);
    }
}

TEST_F(Base64Test, MalformedTextIsRefused) {
    // In order, these are: a length not a multiple of 4, padding mid-text, three padding
    // characters, an invalid character, non-zero leftover bits, and a leading pad.
    for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v!A==", "Zh==", "=Zg="}) {
        EXPECT_EQ(decode(bad), "<error>") << bad;
    }
}

TEST_F(Base64Test, DeviceMemoryIsBoundsChecked) {
    tq_mem_desc_t in = alloc(3);
    // Three input bytes need four output characters, so the call reports a range error rather than
    // writing past the 3-byte block; a null lengths array is refused too.
    tq_mem_desc_t out = alloc(3);  // too small for 4 characters
    unsigned long long lengths[2] = {3, 0};
    EXPECT_EQ(tqcv_base64_enc(handle_, in, out, lengths), TQ_ERR_RANGE);
    EXPECT_NE(tqcv_base64_enc(handle_, in, out, nullptr), TQ_SUCCESS);
    tq_free_device(handle_, in);
    tq_free_device(handle_, out);
}
