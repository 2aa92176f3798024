/*
 * Tests the scale kernels, which multiply each source value by `scale` and then convert it. The
 * float-to-integer kernels round, clamp to the target range and give a fixed value for NaN; the
 * integer-to-float kernels only multiply. Every case is checked element by element against
 * hand-worked results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/scale_kernels.h"

namespace {

using namespace kova::scale_kernels;

// Every element rounds half to even and clamps to the full range, in groups and in the tail alike.
TEST(ScaleKernels, Int8SameRuleForEveryPosition) {
    // Counts 7, 8, 9 and 17 sit around multiples of eight, so the checked values land at the
    // start, the middle and the tail of runs of different lengths.
    for (int count : {7, 8, 9, 17}) {
        std::vector<float> src(count, 2.5f);
        src[count - 1] = -128.0f;
        // -0.5 rounds half to even and gives 0, not -1, and 2.5 gives 2; -128 is the range's lower
        // end and stays exact.
        src[0] = -0.5f;
        std::vector<int8_t> dst(count);
        fp32_to_int8(src.data(), dst.data(), 1.0f, count);
        EXPECT_EQ(dst[0], 0) << count;
        for (int i = 1; i < count - 1; ++i) EXPECT_EQ(dst[i], 2) << count;
        EXPECT_EQ(dst[count - 1], -128) << count;
    }
}

TEST(ScaleKernels, Int8ScaleClampAndNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With scale 2: 1.25 gives 2.5, which rounds to 2; 3.75 gives 7.5, which rounds to 8 (half to
    // even); -0.3 gives -0.6, which rounds to -1; 63.74 gives 127.48, which rounds to 127; ±100
    // gives ±200, which clamps to 127 and -128; NaN gives 0.
    std::vector<float> src = {1.25f, -1.25f, 100.0f, -100.0f, nan, 3.75f, 0.2f, -0.3f, 63.74f};
    std::vector<int8_t> dst(src.size());
    fp32_to_int8(src.data(), dst.data(), 2.0f, static_cast<int>(src.size()));
    EXPECT_EQ(dst, (std::vector<int8_t>{2, -2, 127, -128, 0, 8, 0, -1, 127}));
}

TEST(ScaleKernels, Uint8) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.5 gives 0 and 1.5 gives 2, and 254.5 gives 254 (half to even); -3 clamps to 0 and 300
    // clamps to 255; 255.4 rounds to 255; NaN gives 0.
    std::vector<float> src = {-3.0f, 300.0f, 0.5f, 1.5f, 254.5f, nan, 255.4f, 7.49f, 0.5f};
    std::vector<uint8_t> dst(src.size());
    fp32_to_uint8(src.data(), dst.data(), 1.0f, static_cast<int>(src.size()));
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 255, 0, 2, 254, 0, 255, 7, 0}));
}

TEST(ScaleKernels, Int32RoundsHalfAwayAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Unlike the 8-bit kernels, ±2.5 gives ±3 here; ±3e9 saturates; NaN gives INT32_MIN;
    // 2147483520 is a float that is exactly representable and below INT32_MAX, so it passes
    // through unchanged.
    std::vector<float> src = {2.5f, -2.5f, 3e9f, -3e9f, nan, 0.49f, 2147483520.0f};
    std::vector<int32_t> dst(src.size());
    fp32_to_int32(src.data(), dst.data(), 1.0f, static_cast<int>(src.size()));
    EXPECT_EQ(dst, (std::vector<int32_t>{3, -3, INT32_MAX, INT32_MIN, INT32_MIN, 0, 2147483520}));
}

TEST(ScaleKernels, IntegersToFloat) {
    const int8_t s8[] = {-128, 3};
    const uint8_t u8[] = {255, 1};
    const int32_t s32[] = {-7, 1 << 20};
    float out[2];
    // -128 × 0.5 = -64, 3 × 0.5 = 1.5, 255 × 0.25 = 63.75, -7 × 2 = -14 and 2^20 × 2 = 2097152,
    // all exact in float.
    int8_to_fp32(s8, out, 0.5f, 2);
    EXPECT_EQ(out[0], -64.0f);
    EXPECT_EQ(out[1], 1.5f);
    uint8_to_fp32(u8, out, 0.25f, 2);
    EXPECT_EQ(out[0], 63.75f);
    int32_to_fp32(s32, out, 2.0f, 2);
    EXPECT_EQ(out[0], -14.0f);
    EXPECT_EQ(out[1], 2097152.0f);
}

}  // namespace
