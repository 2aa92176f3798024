// The bare-descriptor layer of the operations facade: counts, bounds and refusals that Python
// cannot reach, checked before or without the vision library.
#include <vector>

#include "cvwrapper/tqcv.h"
#include "image/device_fixture.h"
#include "kova/status.h"

namespace kova {
namespace {

using testing::DeviceTest;
using TqcvBareTest = DeviceTest;

// Three identical {1, 0} pairs, one for each plane of the three-plane BGR images; no test here
// varies it.
constexpr AlphaBeta kIdentity{{1.f, 0.f}, {1.f, 0.f}, {1.f, 0.f}};

// The last argument of each call is the image count: zero everywhere except the final case, which
// passes one together with a null matrix. vpp_crop_and_resize reports the refusal as 6, every
// other form as 4007.
TEST_F(TqcvBareTest, InputCountsBelowOneAreRefusedWithEachFormsCode) {
    Tqcv tqcv(handle);
    TQImage in(handle, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    TQImage out(handle, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    PaddingAtrr pad(0, 0, 8, 8, 0, 0, 0);
    AffineMatrix m{{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}};
    // The results are computed while the vector is built, so every call runs before any check, and
    // the name labels whichever case fails.
    struct Case {
        const char* name;
        int result;
        int expected;
    };
    const std::vector<Case> cases = {
        {"crop_and_resize", tqcv.crop_and_resize(&in.data(), &out.data(), 0, 0, 8, 8, 8, 8, 0), 4007},
        {"vpp_crop_and_resize", tqcv.vpp_crop_and_resize(&in.data(), &out.data(), 0, 0, 8, 8, 8, 8, 0), 6},
        {"vpp_crop_and_resize_padding",
         tqcv.vpp_crop_and_resize_padding(&in.data(), &out.data(), 0, 0, 8, 8, 8, 8, pad, 0), 4007},
        {"convert_to", tqcv.convert_to(&in.data(), &out.data(), kIdentity, 0), 4007},
        {"warp", tqcv.warp(&in.data(), &out.data(), &m, 0, false, 0), 4007},
        {"warp without matrices", tqcv.warp(&in.data(), &out.data(), nullptr, 0, false, 1), 4007},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// With a count of two, a 9 × 8 image beside 8 × 8 ones is refused with 4007 whether it sits among
// the inputs or among the outputs.
TEST_F(TqcvBareTest, BatchConvertToNeedsEqualImages) {
    Tqcv tqcv(handle);
    TQImageArray<2> in(handle, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    TQImageArray<2> out(handle, 8, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    TQImage taller(handle, 9, 8, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    std::vector<tq_image> inputs = {in[0], taller.data()};
    EXPECT_EQ(tqcv.convert_to(inputs.data(), out.data(), kIdentity, 2), 4007);
    std::vector<tq_image> outputs = {out[0], taller.data()};
    EXPECT_EQ(tqcv.convert_to(in.data(), outputs.data(), kIdentity, 2), 4007);
}

// Copying 100 × 100 succeeds with 0; one more in either size argument, or a negative size, returns
// 1. The padding form returns 4007 for the same kinds of values in its last two arguments.
TEST_F(TqcvBareTest, CopiesMustFitTheirDestination) {
    Tqcv tqcv(handle);
    TQImage small(handle, 100, 100, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    TQImage big(handle, 200, 200, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    EXPECT_EQ(tqcv.image_copy_to(small.data(), big.data(), 100, 100), 0);
    EXPECT_EQ(tqcv.image_copy_to(small.data(), big.data(), 101, 100), 1);
    EXPECT_EQ(tqcv.image_copy_to(small.data(), big.data(), 100, 101), 1);
    EXPECT_EQ(tqcv.image_copy_to(small.data(), big.data(), -1, 0), 1);
    EXPECT_EQ(tqcv.image_copy_to_padding(small.data(), big.data(), 1, 2, 3, 101, 0), 4007);
    EXPECT_EQ(tqcv.image_copy_to_padding(small.data(), big.data(), 1, 2, 3, 0, -1), 4007);
}

TEST_F(TqcvBareTest, AnUnknownAlgorithmScalesWithNearestNeighbours) {
    Tqcv tqcv(handle);
    // Three planes of 2 × 4 bytes, 24 in all, holding 0, 10, …, 230: every value is distinct and
    // below 256, so the sampling used shows in the output.
    std::vector<unsigned char> planes(3 * 2 * 4);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<unsigned char>(i * 10);
    TQImage in(handle, planes.data(), 2, 4, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    TQImage nearest = tqcv.resize(in, 8, 4, TQCV_INTER_NEAREST);
    // The test treats 7 as an unknown algorithm; its output must match nearest-neighbour scaling
    // pixel for pixel.
    TQImage unknown = tqcv.resize(in, 8, 4, static_cast<tqcv_resize_algorithm>(7));
    EXPECT_EQ(pixels_of(unknown.data()), pixels_of(nearest.data()));
}

TEST_F(TqcvBareTest, LumaCopyOfTheBareFormNeedsACreatedGrayOutput) {
    Tqcv tqcv(handle);
    TQImage yuv(handle, 16, 16, FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE);
    // Zero-initialised and never created, so the underscore form refuses it with 2; the plain form
    // below succeeds with a created 16 × 16 gray image.
    tq_image missing{};
    EXPECT_EQ(tqcv.convert_yuv420p_to_gray_(yuv.data(), missing), 2);
    TQImage gray(handle, 16, 16, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE);
    EXPECT_EQ(tqcv.convert_yuv420p_to_gray(yuv.data(), gray.data()), 0);
}

}  // namespace
}  // namespace kova
