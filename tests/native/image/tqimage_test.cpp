/*
 * Tests TQImage, a single device image on the fixture's handle: default and moved-from states,
 * reset, taking over a raw tq_image descriptor, wrapping host memory, and converting between
 * compact and aligned strides. Constructors take height before width, while the tests call reset
 * with width first.
 */
#include <numeric>
#include <vector>

#include "cvwrapper/tqimage.h"
#include "device_fixture.h"
#include "kova/status.h"

namespace kova {
namespace {

using testing::DeviceTest;
using TQImageTest = DeviceTest;

// Returns n bytes counting up from 0, so each byte shows its own offset; past 256 bytes the values
// wrap.
std::vector<unsigned char> iota_bytes(size_t n) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// A default image has no device (-1) yet reports planar BGR and one-byte data; destroy and reset
// are expected to do nothing instead of throwing.
TEST_F(TQImageTest, DefaultImageIsEmpty) {
    TQImage img;
    EXPECT_FALSE(img.is_created());
    EXPECT_EQ(img.empty_check(), 0);
    EXPECT_EQ(img.get_device_id(), -1);
    EXPECT_EQ(img.format(), FORMAT_BGR_PLANAR);
    EXPECT_EQ(img.dtype(), DATA_TYPE_EXT_1N_BYTE);
    EXPECT_EQ(img.get_handle().get_device_id(), -1);
    img.destroy();
    img.reset(640, 480);
    EXPECT_FALSE(img.is_created());
}

// The moved-to image takes ownership, the time stamps and device 0; destroying the emptied source,
// and destroying the target twice, must be harmless.
TEST_F(TQImageTest, MoveTransfersOwnershipAndTimeStamps) {
    TQImage src(handle, 1080, 1920, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    src.set_pts_dts(1.5, 2.5);
    TQImage dst(std::move(src));
    EXPECT_TRUE(dst.need_to_free());
    EXPECT_FALSE(src.is_created());
    EXPECT_FALSE(src.need_to_free());
    src.destroy();
    EXPECT_EQ(dst.get_pts_dts(), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(dst.get_handle().get_device_id(), 0);
    dst.destroy();
    dst.destroy();
    EXPECT_FALSE(dst.is_created());
}

// reset(1920, 1080) matches the existing 1080-high, 1920-wide image, so its memory is kept;
// reset(640, 480) differs, so the image is rebuilt without memory as 640 wide and 480 high.
TEST_F(TQImageTest, ResetRecreatesWithoutMemory) {
    TQImage img(handle, 1080, 1920, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    img.reset(1920, 1080);
    EXPECT_TRUE(img.need_to_free());
    img.reset(640, 480);
    EXPECT_TRUE(img.is_created());
    EXPECT_FALSE(img.need_to_free());
    EXPECT_EQ(img.width(), 640);
    EXPECT_EQ(img.height(), 480);
    EXPECT_EQ(img.get_device_id(), 0);
}

// Construction takes only the private part: image_private becomes null while other fields such as
// width 6 stay, and the image is not set to free memory.
TEST_F(TQImageTest, ConstructionFromDescriptorTakesItOver) {
    tq_image desc{};
    ASSERT_EQ(tq_image_create(handle.data(), 4, 6, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &desc, nullptr), 0);
    {
        TQImage img(desc);
        EXPECT_EQ(desc.image_private, nullptr);
        EXPECT_EQ(desc.width, 6);
        EXPECT_TRUE(img.is_created());
        EXPECT_FALSE(img.need_to_free());
        EXPECT_EQ(img.get_handle().get_device_id(), 0);
    }
}

// Move assignment from a descriptor, unlike construction, also zeroes the size, format and type
// fields of the source.
TEST_F(TQImageTest, MoveAssignmentFromDescriptorZeroesTheSource) {
    tq_image desc{};
    ASSERT_EQ(tq_image_create(handle.data(), 4, 6, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, &desc, nullptr), 0);
    TQImage img(handle, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE);
    img = std::move(desc);
    EXPECT_EQ(desc.image_private, nullptr);
    EXPECT_EQ(desc.width + desc.height + desc.image_format + desc.data_type, 0);
    EXPECT_EQ(img.width(), 6);
    EXPECT_FALSE(img.need_to_free());
}

// Each call breaks one argument: a null buffer, a height of 0, and data type 5; the lambda returns
// an empty string if nothing is thrown.
TEST_F(TQImageTest, HostMemoryRefusalsComeBeforeAnyDeviceCall) {
    auto buf = iota_bytes(64);
    auto message = [&](void* data, int h, int dtype) {
        try {
            TQImage img(handle, data, h, 4, FORMAT_GRAY, static_cast<tq_image_data_format_ext>(dtype));
        } catch (const KovaTQImageError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(nullptr, 2, 1), "buf is invalid!");
    EXPECT_EQ(message(buf.data(), 0, 1), "height or width is invalid!");
    EXPECT_EQ(message(buf.data(), 2, 5), "The input dtype is not supported!");
}

// The last argument skips 16 bytes, so the 2 by 4 gray image holds bytes 16 to 23 of the buffer.
TEST_F(TQImageTest, HostMemoryOffsetSkipsLeadingBytes) {
    auto buf = iota_bytes(64);
    TQImage img(handle, buf.data(), 2, 4, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, {}, 16);
    EXPECT_EQ(pixels_of(img.data()), std::vector<unsigned char>(buf.begin() + 16, buf.begin() + 24));
}

struct StrideExample {
    int width;
    tq_image_format_ext format;
    tq_image_data_format_ext dtype;
    std::vector<int> compact;
    std::vector<int> aligned;
};

class TQImageStrides : public DeviceTest, public ::testing::WithParamInterface<StrideExample> {};

// align must switch to the aligned strides and leave the image owning memory; unalign must bring
// back the compact strides with the pixels unchanged.
TEST_P(TQImageStrides, AlignAndUnalignUseTheTableStrides) {
    const StrideExample& ex = GetParam();
    TQImage img(handle, 3, ex.width, ex.format, ex.dtype, const_cast<int*>(ex.compact.data()));
    const auto before = pixels_of(img.data());
    ASSERT_EQ(strides_of(img.data()), ex.compact);
    ASSERT_EQ(img.align(), 0);
    EXPECT_EQ(strides_of(img.data()), ex.aligned);
    EXPECT_TRUE(img.need_to_free());
    ASSERT_EQ(img.unalign(), 0);
    EXPECT_EQ(strides_of(img.data()), ex.compact);
    EXPECT_EQ(pixels_of(img.data()), before);
}

// Compact strides are row bytes: 100 packed BGR pixels take 300, 100 float32 pixels 400, and the
// chroma rows of a 101-wide YUV420P image 51. Each aligned value is the compact one rounded up to
// a multiple of 64, such as 300 to 320, so 1920 stays 1920.
INSTANTIATE_TEST_SUITE_P(
    Examples, TQImageStrides,
    ::testing::Values(StrideExample{101, FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE, {101, 51, 51}, {128, 64, 64}},
                      StrideExample{101, FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE, {101, 102}, {128, 128}},
                      StrideExample{100, FORMAT_BGR_PACKED, DATA_TYPE_EXT_1N_BYTE, {300}, {320}},
                      StrideExample{100, FORMAT_RGB_PLANAR, DATA_TYPE_EXT_FLOAT32, {400}, {448}},
                      StrideExample{100, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, {100}, {128}},
                      StrideExample{1920, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, {1920}, {1920}}));

// Even an image that is already aligned and contiguous gets a new device block on unalign, seen as
// a changed device address, and owns it.
TEST_F(TQImageTest, UnalignOfAnAlignedCompactImageMakesANewBlock) {
    TQImage img(handle, 2, 1920, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    EXPECT_EQ(img.check_align(), 1);
    EXPECT_EQ(img.check_contiguous_memory(), 1);
    tq_mem_desc_t before{};
    tq_image_get_device_mem(img.data(), &before);
    EXPECT_EQ(img.unalign(), 0);
    tq_mem_desc_t after{};
    tq_image_get_device_mem(img.data(), &after);
    EXPECT_NE(tq_mem_get_device_addr(after), tq_mem_get_device_addr(before));
    EXPECT_TRUE(img.need_to_free());
}

}  // namespace
}  // namespace kova
