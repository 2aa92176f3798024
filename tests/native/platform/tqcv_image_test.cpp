/*
 * Checks how the vision library lays out and owns image memory. tq_image_create fixes per-plane
 * strides and byte sizes from format, data type and size, tested per format, near the int limit
 * and with caller strides. The later tests follow device memory through three ways in: memory the
 * image allocates itself, one block shared by several images, and caller memory attached and
 * detached. counters(0) from EmuTest shows how many allocations and bytes stay live after each
 * destroy or free.
 */
#include <cstdint>
#include <climits>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/emu_fixture.h"
#include "tq/tqcv.h"

namespace {

// One format's expected layout; the number of strides is the plane count the image must report.
struct LayoutCase {
    tq_image_format_ext format;
    tq_image_data_format_ext dtype;
    int width;
    int height;
    std::vector<int> strides;
    std::vector<int> sizes;
};

}  // namespace

class ImageLayoutTest : public EmuTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ImageLayoutTest, DefaultStridesAndPlaneSizes) {
    const LayoutCase& c = GetParam();
    tq_image image{};
    ASSERT_EQ(tq_image_create(handle_, c.height, c.width, c.format, c.dtype, &image, nullptr), TQ_SUCCESS);
    ASSERT_EQ(tq_image_get_plane_num(image), static_cast<int>(c.strides.size()));
    // Filled with -1 so a plane entry the getter never writes would show, then cut to the plane
    // count before comparing.
    std::vector<int> strides(4, -1), sizes(4, -1);
    ASSERT_EQ(tq_image_get_stride(image, strides.data()), TQ_SUCCESS);
    ASSERT_EQ(tq_image_get_byte_size(image, sizes.data()), TQ_SUCCESS);
    strides.resize(c.strides.size());
    sizes.resize(c.sizes.size());
    EXPECT_EQ(strides, c.strides);
    EXPECT_EQ(sizes, c.sizes);
    tq_image_destroy(image);
}

// Worked sizes: YUV420P at 101x5 has chroma rows of ceil(101/2) = 51 bytes over ceil(5/2) = 3
// rows, 153 bytes, and YUV422P keeps all 5 chroma rows, 255. NV12 interleaves both chroma samples,
// 2 * 51 = 102 per row and 306 in all; NV61 does so over 5 rows. RGB_PLANAR float32 has 4 * 100 =
// 400 bytes per row over 3 * 2 rows, 2400.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageLayoutTest,
    ::testing::Values(LayoutCase{FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE, 101, 5, {101, 51, 51}, {505, 153, 153}},
                      LayoutCase{FORMAT_YUV422P, DATA_TYPE_EXT_1N_BYTE, 101, 5, {101, 51, 51}, {505, 255, 255}},
                      LayoutCase{FORMAT_YUV444P, DATA_TYPE_EXT_1N_BYTE, 10, 2, {10, 10, 10}, {20, 20, 20}},
                      LayoutCase{FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE, 101, 5, {101, 102}, {505, 306}},
                      LayoutCase{FORMAT_NV61, DATA_TYPE_EXT_1N_BYTE, 101, 5, {101, 102}, {505, 510}},
                      LayoutCase{FORMAT_NV24, DATA_TYPE_EXT_1N_BYTE, 10, 2, {10, 20}, {20, 40}},
                      LayoutCase{FORMAT_BGR_PACKED, DATA_TYPE_EXT_1N_BYTE, 100, 2, {300}, {600}},
                      LayoutCase{FORMAT_RGB_PLANAR, DATA_TYPE_EXT_FLOAT32, 100, 2, {400}, {2400}},
                      LayoutCase{FORMAT_BGRP_SEPARATE, DATA_TYPE_EXT_1N_BYTE_SIGNED, 7, 3, {7, 7, 7}, {21, 21, 21}},
                      LayoutCase{FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, 100, 3, {100}, {300}},
                      LayoutCase{FORMAT_ABGR_PACKED, DATA_TYPE_EXT_1N_BYTE, 5, 2, {20}, {40}},
                      LayoutCase{FORMAT_COMPRESSED, DATA_TYPE_EXT_1N_BYTE, 9, 3, {9, 10, 16, 16}, {27, 20, 48, 32}}));

using ImageTest = EmuTest;

// Sizes must be computed without wrapping: YUV420P at 1 x INT32_MAX has chroma planes of 1 byte by
// 2^30 rows, and NV12 at height INT32_MAX - 2 has a chroma plane of 2 * (2^30 - 1) = INT32_MAX - 1
// bytes. Two more rows of height make it 2^31 and are refused, as are packed BGR rows of 3 *
// INT32_MAX bytes.
TEST_F(ImageTest, SizesNearTheIntLimitAreComputedWithoutWrappingAndRefusedWhenTooLarge) {
    constexpr int kMax = INT32_MAX;
    struct Case {
        tq_image_format_ext format;
        int width, height;
        std::vector<int> sizes;  // empty: refused
    };
    const std::vector<Case> cases = {
        {FORMAT_GRAY, 1, kMax, {kMax}},
        {FORMAT_YUV420P, 1, kMax, {kMax, 1 << 30, 1 << 30}},
        {FORMAT_NV12, 1, kMax - 2, {kMax - 2, kMax - 1}},
        {FORMAT_NV12, 1, kMax, {}},           // the chroma plane is 2^31 bytes
        {FORMAT_NV12, kMax, 1, {}},           // the chroma row is 2^31 bytes
        {FORMAT_YUV422P, kMax, 1, {kMax, 1 << 30, 1 << 30}},
        {FORMAT_RGB_PLANAR, 1, 1 << 30, {}},  // 3 * 2^30 rows
        {FORMAT_BGR_PACKED, kMax, 1, {}},
        {FORMAT_COMPRESSED, 2, kMax, {}},
        {FORMAT_ARGB_PACKED, kMax / 4, 1, {kMax / 4 * 4}},
    };
    for (const Case& c : cases) {
        tq_image image{};
        const tq_status_t status =
            tq_image_create(handle_, c.height, c.width, c.format, DATA_TYPE_EXT_1N_BYTE, &image, nullptr);
        // A refused create must leave image_private null, with nothing to destroy.
        if (c.sizes.empty()) {
            EXPECT_EQ(status, TQ_ERR_PARAM) << c.format << " " << c.width << "x" << c.height;
            EXPECT_EQ(image.image_private, nullptr);
            continue;
        }
        ASSERT_EQ(status, TQ_SUCCESS) << c.format << " " << c.width << "x" << c.height;
        std::vector<int> sizes(c.sizes.size(), -1);
        ASSERT_EQ(tq_image_get_byte_size(image, sizes.data()), TQ_SUCCESS);
        EXPECT_EQ(sizes, c.sizes) << c.format;
        tq_image_destroy(image);
    }
}

// A stride of 0 keeps the default, here 51 for the second plane, while 128 and 64 replace the
// others, each no smaller than its default of 101 or 51.
TEST_F(ImageTest, ExplicitStridesReplaceDefaultsAndTooSmallOnesAreRefused) {
    tq_image image{};
    int strides[3] = {128, 0, 64};  // 0 keeps the default
    ASSERT_EQ(tq_image_create(handle_, 4, 101, FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE, &image, strides), TQ_SUCCESS);
    int got[3];
    ASSERT_EQ(tq_image_get_stride(image, got), TQ_SUCCESS);
    EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{128, 51, 64}));
    tq_image_destroy(image);

    // A stride of 99 under a 100-byte row is refused, as are height 0, format value 16 and a null
    // handle; the descriptor stays empty, so plane_num is negative and get_handle returns null.
    int narrow[1] = {99};
    tq_image refused{};
    EXPECT_NE(tq_image_create(handle_, 4, 100, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &refused, narrow), TQ_SUCCESS);
    EXPECT_EQ(refused.image_private, nullptr);
    EXPECT_NE(tq_image_create(handle_, 0, 100, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &refused, nullptr), TQ_SUCCESS);
    EXPECT_NE(tq_image_create(handle_, 4, 4, static_cast<tq_image_format_ext>(16), DATA_TYPE_EXT_1N_BYTE, &refused,
                              nullptr),
              TQ_SUCCESS);
    EXPECT_NE(tq_image_create(nullptr, 4, 4, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &refused, nullptr), TQ_SUCCESS);
    EXPECT_LT(tq_image_get_plane_num(refused), 0);
    EXPECT_EQ(tq_image_get_handle(&refused), nullptr);
}

// Three 2x4 BGR planar images of 24 bytes each go into one allocation in order, so the third
// starts 2 * 24 = 48 bytes into the 72-byte block; memory from such a block does not count as
// attached.
TEST_F(ImageTest, ContiguousBlockHoldsImagesBackToBack) {
    tq_image images[3] = {};
    for (auto& image : images) {
        ASSERT_EQ(tq_image_create(handle_, 2, 4, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, &image, nullptr),
                  TQ_SUCCESS);
    }
    ASSERT_EQ(tq_image_alloc_contiguous_mem_heap_mask(3, images, 6), TQ_SUCCESS);
    EXPECT_EQ(counters(0).live_allocations, 1);
    EXPECT_FALSE(tq_image_is_attached(images[1]));
    tq_mem_desc_t block;
    ASSERT_EQ(tq_image_get_contiguous_device_mem(3, images, &block), TQ_SUCCESS);
    EXPECT_EQ(block.size, 3u * 24u);
    tq_mem_desc_t plane;
    ASSERT_EQ(tq_image_get_device_mem(images[2], &plane), TQ_SUCCESS);
    EXPECT_EQ(tq_mem_get_device_addr(plane), tq_mem_get_device_addr(block) + 48);

    // Only exactly the block's images free it.
    EXPECT_NE(tq_image_free_contiguous_mem(2, images), TQ_SUCCESS);
    // A subset starting at the second image cannot get the block either; after the full free the
    // images have no memory and a second free fails.
    EXPECT_NE(tq_image_get_contiguous_device_mem(2, images + 1, &block), TQ_SUCCESS);
    ASSERT_EQ(tq_image_free_contiguous_mem(3, images), TQ_SUCCESS);
    EXPECT_EQ(counters(0).live_allocations, 0);
    EXPECT_NE(tq_image_get_device_mem(images[0], &plane), TQ_SUCCESS);
    EXPECT_NE(tq_image_free_contiguous_mem(3, images), TQ_SUCCESS);  // twice frees once
    for (auto& image : images) tq_image_destroy(image);
}

// The block outlives the first destroyed image and is freed with the last: live_allocations drops
// from 1 to 0 only at the second destroy.
TEST_F(ImageTest, DestroyingTheLastImageOfABlockFreesIt) {
    tq_image images[2] = {};
    for (auto& image : images) {
        ASSERT_EQ(tq_image_create(handle_, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &image, nullptr), TQ_SUCCESS);
    }
    ASSERT_EQ(tq_image_alloc_contiguous_mem(2, images, 2), TQ_SUCCESS);
    tq_image_destroy(images[0]);
    EXPECT_EQ(counters(0).live_allocations, 1);
    tq_image_destroy(images[1]);
    EXPECT_EQ(counters(0).live_allocations, 0);
}

// A 4x4 NV12 image needs 16 luma plus 8 chroma bytes, the 24 live bytes checked. Once it owns
// memory, a second allocation and a detach are refused, and destroy frees it.
TEST_F(ImageTest, OwnedMemoryGoesWithTheDescriptorAndIsNeverOverwritten) {
    tq_image image{};
    ASSERT_EQ(tq_image_create(handle_, 4, 4, FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE, &image, nullptr), TQ_SUCCESS);
    EXPECT_NE(tq_image_alloc_dev_mem(image, 3), TQ_SUCCESS);
    ASSERT_EQ(tq_image_alloc_dev_mem(image, 1), TQ_SUCCESS);
    EXPECT_EQ(counters(0).live_bytes, 24);
    EXPECT_NE(tq_image_alloc_dev_mem_heap_mask(image, 6), TQ_SUCCESS);
    EXPECT_NE(tq_image_detach(image), TQ_SUCCESS);
    tq_image_destroy(image);
    EXPECT_EQ(counters(0).live_allocations, 0);
}

// 3 * 8 * 8 = 192 bytes fit an 8x8 BGR planar image exactly, and its first plane starts at the
// memory's own address. Attach, detach and re-attach all work, and destroying the image leaves mem
// allocated for the caller to free.
TEST_F(ImageTest, AttachedMemoryStaysWithItsOwner) {
    tq_mem_desc_t mem = alloc(3 * 8 * 8);
    tq_image image{};
    ASSERT_EQ(tq_image_create(handle_, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, &image, nullptr), TQ_SUCCESS);
    EXPECT_FALSE(tq_image_is_attached(image));
    ASSERT_EQ(tq_image_attach(image, &mem), TQ_SUCCESS);
    EXPECT_TRUE(tq_image_is_attached(image));
    tq_mem_desc_t plane;
    ASSERT_EQ(tq_image_get_device_mem(image, &plane), TQ_SUCCESS);
    EXPECT_EQ(tq_mem_get_device_addr(plane), tq_mem_get_device_addr(mem));
    ASSERT_EQ(tq_image_detach(image), TQ_SUCCESS);
    EXPECT_FALSE(tq_image_is_attached(image));
    ASSERT_EQ(tq_image_attach(image, &mem), TQ_SUCCESS);
    tq_image_destroy(image);
    EXPECT_EQ(counters(0).live_allocations, 1);

    // Memory smaller than the planes, or on no device, is refused.
    tq_image big{};
    // At 9 rows the image needs 216 bytes, more than the 192 in mem, so attach is refused.
    ASSERT_EQ(tq_image_create(handle_, 9, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, &big, nullptr), TQ_SUCCESS);
    EXPECT_NE(tq_image_attach(big, &mem), TQ_SUCCESS);
    tq_mem_desc_t bogus = tq_mem_from_device(0x1000, 1000);
    EXPECT_NE(tq_image_attach(big, &bogus), TQ_SUCCESS);
    EXPECT_FALSE(tq_image_is_attached(big));
    tq_image_destroy(big);
    tq_free_device(handle_, mem);
}

// Four 2x2 RGB planar images of 12 bytes each split a 48-byte block in order, the fourth at 3 * 12
// = 36, and the block reported back starts at mem. The caller owns it, so free_contiguous_mem is
// refused and mem stays live after every image is destroyed.
TEST_F(ImageTest, AttachContiguousSplitsTheBlockOverImages) {
    tq_mem_desc_t mem = alloc(4 * 3 * 2 * 2);
    tq_image images[4] = {};
    for (auto& image : images) {
        ASSERT_EQ(tq_image_create(handle_, 2, 2, FORMAT_RGB_PLANAR, DATA_TYPE_EXT_1N_BYTE, &image, nullptr),
                  TQ_SUCCESS);
    }
    ASSERT_EQ(tq_image_attach_contiguous_mem(4, images, mem), TQ_SUCCESS);
    EXPECT_TRUE(tq_image_is_attached(images[3]));
    tq_mem_desc_t plane, block;
    ASSERT_EQ(tq_image_get_device_mem(images[3], &plane), TQ_SUCCESS);
    EXPECT_EQ(tq_mem_get_device_addr(plane), tq_mem_get_device_addr(mem) + 36);
    ASSERT_EQ(tq_image_get_contiguous_device_mem(4, images, &block), TQ_SUCCESS);
    EXPECT_EQ(tq_mem_get_device_addr(block), tq_mem_get_device_addr(mem));
    EXPECT_NE(tq_image_free_contiguous_mem(4, images), TQ_SUCCESS);  // not the library's to free
    for (auto& image : images) tq_image_destroy(image);
    EXPECT_EQ(counters(0).live_allocations, 1);
    tq_free_device(handle_, mem);
}

// Fifty rounds in which eight threads each destroy one image of a shared block at once; each round
// must end with the block freed exactly, no allocation left. Each thread captures its descriptor
// by value.
TEST_F(ImageTest, ImagesOfOneBlockCanBeDestroyedFromSeveralThreads) {
    constexpr int kImages = 8;
    for (int round = 0; round < 50; ++round) {
        std::vector<tq_image> images(kImages);
        for (auto& image : images) {
            ASSERT_EQ(tq_image_create(handle_, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &image, nullptr), TQ_SUCCESS);
        }
        ASSERT_EQ(tq_image_alloc_contiguous_mem(kImages, images.data(), 1), TQ_SUCCESS);
        std::vector<std::thread> threads;
        for (auto& image : images) threads.emplace_back([image] { tq_image_destroy(image); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(counters(0).live_allocations, 0);
    }
}
