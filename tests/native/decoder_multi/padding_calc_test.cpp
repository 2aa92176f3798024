/*
 * Checks that CalcPaddingAtrr fits the input inside the output at its own aspect ratio and returns
 * {x, y, width, height} of the scaled picture: centred with align 1, at the top-left with align 0.
 */
#include "decoder_multi/padding_calc.h"

#include <gtest/gtest.h>

namespace kova::detail {
namespace {

TEST(CalcPaddingAtrr, PlacesTheScaledPictureInsideTheOutput) {
    struct Case {
        int in_w, in_h, out_w, out_h, align;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {1920, 1080, 640, 640, 1, {0, 140, 640, 360}},
        {1920, 1080, 640, 640, 0, {0, 0, 640, 360}},
        {720, 1280, 640, 640, 1, {140, 0, 360, 640}},
        {1080, 1920, 640, 384, 1, {212, 0, 216, 384}},
        {320, 320, 640, 640, 1, {0, 0, 640, 640}},
        {1000, 333, 640, 640, 1, {0, 213, 640, 213}},
        {768, 576, 416, 416, 1, {0, 52, 416, 312}},
    };
    // For example, 1920x1080 into 640x640 scales by 1/3 to 640x360, which leaves (640 - 360) / 2 =
    // 140 rows above.
    for (const Case& c : cases) {
        EXPECT_EQ(CalcPaddingAtrr(c.in_w, c.in_h, c.out_w, c.out_h, c.align), c.expected)
            << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
    }
}

}  // namespace
}  // namespace kova::detail
