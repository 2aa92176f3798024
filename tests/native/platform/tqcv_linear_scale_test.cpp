// Bilinear scaling of planar pictures: every plane as OpenCV's resize makes it, bit for bit.

#include <opencv2/imgproc.hpp>

#include "platform/tqcv_fixture.h"

namespace {

// name becomes the test's suffix; crop is the input region and out the size it is scaled to.
struct ScaleCase {
    const char* name;
    cv::Size in;
    cv::Rect crop;
    cv::Size out;
};

class LinearScaleTest : public TqcvTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(LinearScaleTest, EveryPlaneEqualsOpenCvResize) {
    const ScaleCase& c = GetParam();
    // Noise: neighbouring pixels far apart make every rounding step show.
    cv::Mat planes(3 * c.in.height, c.in.width, CV_8UC1);
    cv::RNG(7).fill(planes, cv::RNG::UNIFORM, 0, 256);
    tq_image in = upload({planes}, c.in.height, c.in.width, FORMAT_BGR_PLANAR);
    tq_image out = empty(c.out.height, c.out.width, FORMAT_BGR_PLANAR);
    // The crop's x, y, width and height, then the output width and height.
    tqcv_resize_region region{c.crop.x, c.crop.y, c.crop.width, c.crop.height, c.out.width, c.out.height};
    tqcv_resize_request request{&region, 1, 1, 0, 0, 0, TQCV_INTER_LINEAR};
    ASSERT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &out), TQ_SUCCESS);
    // All three output planes as 3 * out.height rows, cut to out.width columns so row padding
    // stays out of the comparison.
    const cv::Mat got = plane(out, 0, CV_8UC1, c.out.width);
    for (int p = 0; p < 3; ++p) {
        cv::Mat expected;
        // The reference scales each plane's crop on its own, and each output plane must equal it
        // exactly.
        const cv::Mat source = planes.rowRange(p * c.in.height, (p + 1) * c.in.height)(c.crop);
        cv::resize(source, expected, c.out, 0, 0, cv::INTER_LINEAR);
        EXPECT_EQ(max_diff(got.rowRange(p * c.out.height, (p + 1) * c.out.height), expected), 0) << "plane " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, LinearScaleTest,
    ::testing::Values(ScaleCase{"letterbox_third", {1920, 1080}, {0, 0, 1920, 1080}, {640, 360}},
                      ScaleCase{"half", {1280, 720}, {0, 0, 1280, 720}, {640, 360}},
                      ScaleCase{"uneven_down", {640, 480}, {0, 0, 640, 480}, {213, 161}},
                      ScaleCase{"up_past_the_edges", {37, 23}, {0, 0, 37, 23}, {101, 57}},
                      ScaleCase{"crop_to_odd_width", {100, 100}, {7, 3, 90, 91}, {99, 101}},
                      ScaleCase{"narrower_than_a_vector", {30, 30}, {0, 0, 30, 30}, {7, 5}},
                      ScaleCase{"row_to_column", {5, 1}, {0, 0, 5, 1}, {1, 7}}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

}  // namespace
