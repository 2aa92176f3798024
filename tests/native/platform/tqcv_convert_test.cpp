/*
 * Checks the vision library's colour conversion, scaling, padding, cropping and per-channel linear
 * mapping against OpenCV references, mostly to the exact byte. Test pictures come from seeded
 * noise that is blurred, or from a coarse grid that is scaled up, so every run sees the same
 * pixels. OpenCV's I420 encoding of such a picture is rearranged by yuv() into each YUV layout and
 * uploaded through the TqcvTest fixture. Each test builds inputs with upload or empty, runs
 * library calls on handle_, reads results back with plane or planar and compares them with
 * max_diff. Further tests pin the error code of each refused request, and parameterised suites
 * sweep crops, sizes and layouts.
 */
#include <opencv2/imgproc.hpp>

#include "platform/tqcv_fixture.h"
#include "tq/tq_fbc.h"

namespace {

// A smooth colour picture (natural pictures have no pixel noise).
cv::Mat picture(int h, int w, int seed = 1) {
    // Uniform noise over 0..255 per channel, then a 7 by 7 Gaussian of sigma 2, so neighbouring
    // pixels differ little; the seed makes every run identical.
    cv::Mat bgr(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(bgr, bgr, cv::Size(7, 7), 2.0);
    return bgr;
}

// Soft colour areas without saturated colours (where scaling and colour conversion commute).
cv::Mat soft_picture(int h, int w, int seed) {
    // A 4 by 6 grid of values in 70..185 (the bound 186 is exclusive), stretched bilinearly to w
    // by h, keeps every channel well away from 0 and 255.
    cv::Mat coarse(4, 6, CV_8UC3), bgr;
    cv::RNG rng(seed);
    rng.fill(coarse, cv::RNG::UNIFORM, 70, 186);
    cv::resize(coarse, bgr, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return bgr;
}

std::vector<cv::Mat> split(const cv::Mat& m) {
    std::vector<cv::Mat> parts;
    cv::split(m, parts);
    return parts;
}

// Chroma planes repeated by fx, fy (from 4:2:0 samples to coarser or finer layouts).
cv::Mat repeat_samples(const cv::Mat& plane, int fx, int fy) {
    // Nearest-neighbour scaling by whole factors copies each sample fx by fy times: a 16 by 24
    // plane with (2, 2) becomes 32 by 48.
    cv::Mat out;
    cv::resize(plane, out, cv::Size(plane.cols * fx, plane.rows * fy), 0, 0, cv::INTER_NEAREST);
    return out;
}

// Merging gives a two-channel matrix, and reshaping to one channel doubles the width: u and v of
// 16 by 24 become 16 rows of 48 bytes, u0 v0 u1 v1 and so on.
cv::Mat interleave(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out;
    cv::merge(std::vector<cv::Mat>{a, b}, out);
    return out.reshape(1, out.rows);
}

}  // namespace

class TqcvConvertTest : public TqcvTest {
protected:
    tq_image bgr_planar(const cv::Mat& bgr) { return upload({stacked(bgr)}, bgr.rows, bgr.cols, FORMAT_BGR_PLANAR); }

    // The picture's 4:2:0 encoding by OpenCV in every YUV layout, chroma repeated where a layout
    // has more samples: all describe the same pixels.
    tq_image yuv(const cv::Mat& bgr, tq_image_format_ext format) {
        // I420 holds h rows of Y, then h/4 full-width rows of U (h/2 rows of w/2 samples), then
        // h/4 rows of V; for 48 by 64 that is Y rows 0..47, U rows 48..59 and V rows 60..71.
        // Slicing by h/4 rows relies on h being a multiple of 4, which every size passed here is.
        const int h = bgr.rows, w = bgr.cols;
        cv::Mat i420;
        cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
        const cv::Mat y = i420.rowRange(0, h);
        const cv::Mat u = i420.rowRange(h, h + h / 4).reshape(1, h / 2);
        const cv::Mat v = i420.rowRange(h + h / 4, h + h / 2).reshape(1, h / 2);
        switch (format) {
            case FORMAT_YUV420P: return upload({y, u, v}, h, w, format);
            case FORMAT_NV12: return upload({y, interleave(u, v)}, h, w, format);
            case FORMAT_NV21: return upload({y, interleave(v, u)}, h, w, format);
            // 4:2:2 layouts keep half the width but every row, so only the chroma rows are doubled
            // (fx 1, fy 2).
            case FORMAT_YUV422P: return upload({y, repeat_samples(u, 1, 2), repeat_samples(v, 1, 2)}, h, w, format);
            case FORMAT_NV16: return upload({y, interleave(repeat_samples(u, 1, 2), repeat_samples(v, 1, 2))}, h, w, format);
            // NV61, like NV21, stores V before U in its interleaved plane.
            case FORMAT_NV61: return upload({y, interleave(repeat_samples(v, 1, 2), repeat_samples(u, 1, 2))}, h, w, format);
            // 4:4:4 doubles chroma both ways, up to the full picture size.
            case FORMAT_YUV444P: return upload({y, repeat_samples(u, 2, 2), repeat_samples(v, 2, 2)}, h, w, format);
            case FORMAT_NV24: return upload({y, interleave(repeat_samples(u, 2, 2), repeat_samples(v, 2, 2))}, h, w, format);
            // An unknown layout records a failure and returns a zero-initialised descriptor.
            default: ADD_FAILURE() << "no YUV layout " << format; return tq_image{};
        }
    }
};

// The reference is OpenCV's BGR to I420 to BGR round trip, so it carries the same chroma
// subsampling as every input. Repeated chroma describes the same pixels, so each layout must match
// it to the byte.
TEST_F(TqcvConvertTest, EveryYuvLayoutConvertsLikeOpenCv) {
    const cv::Mat bgr = picture(48, 64);
    cv::Mat i420, expected;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);
    for (auto format : {FORMAT_YUV420P, FORMAT_NV12, FORMAT_NV21, FORMAT_YUV422P, FORMAT_NV16, FORMAT_NV61,
                        FORMAT_YUV444P, FORMAT_NV24}) {
        SCOPED_TRACE(format);
        tq_image in = yuv(bgr, format);
        tq_image out = empty(48, 64, FORMAT_BGR_PACKED);
        // The packed route goes through vpp_convert with no crop rectangle. The planar route goes
        // through yuv2bgr_ext and is compared with the reference after its channels are swapped to
        // RGB.
        ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_LINEAR), TQ_SUCCESS);
        EXPECT_EQ(max_diff(plane(out, 0, CV_8UC3, 64), expected), 0);
        tq_image planar_out = empty(48, 64, FORMAT_RGB_PLANAR);
        ASSERT_EQ(tqcv_image_yuv2bgr_ext(handle_, 1, &in, &planar_out), TQ_SUCCESS);
        cv::Mat rgb;
        cv::cvtColor(expected, rgb, cv::COLOR_BGR2RGB);
        EXPECT_EQ(max_diff(planar(planar_out), rgb), 0);
    }
}

TEST_F(TqcvConvertTest, BgrEncodesIntoEveryYuvLayoutLikeOpenCv) {
    const cv::Mat bgr = picture(32, 48, 2);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat y = i420.rowRange(0, 32);
    // For 32 rows, U is I420 rows 32..39 and V is rows 40..47, each reshaped to 16 rows of 24
    // samples.
    const cv::Mat u = i420.rowRange(32, 40).reshape(1, 16);
    const cv::Mat v = i420.rowRange(40, 48).reshape(1, 16);
    tq_image in = bgr_planar(bgr);

    tq_image p420 = empty(32, 48, FORMAT_YUV420P);
    // Encoding into three planes must give OpenCV's Y, U and V exactly.
    ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &in, &p420), TQ_SUCCESS);
    EXPECT_EQ(max_diff(plane(p420, 0), y), 0);
    EXPECT_EQ(max_diff(plane(p420, 1), u), 0);
    EXPECT_EQ(max_diff(plane(p420, 2), v), 0);

    // Layouts with more chroma samples agree with the 4:2:0 ones at the shared sample positions.
    tq_image nv61 = empty(32, 48, FORMAT_NV61);
    ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &in, &nv61), TQ_SUCCESS);
    EXPECT_EQ(max_diff(plane(nv61, 0), y), 0);
    // NV61's chroma plane has all 32 rows, read as 24 two-channel (V, U) pairs per row.
    cv::Mat vu = plane(nv61, 1, CV_8UC2, 24);
    cv::Mat even_rows;
    // Every second row, starting at 0, lines up with a 4:2:0 chroma row: 16 rows are compared with
    // the 16 rows of interleaved V and U.
    for (int r = 0; r < 32; r += 2) even_rows.push_back(vu.row(r));
    EXPECT_EQ(max_diff(even_rows, interleave(v, u).reshape(2, 16)), 0);
}

TEST_F(TqcvConvertTest, ScalingOfEachAlgorithmMatchesOpenCvResize) {
    const cv::Mat bgr = picture(90, 120, 3);
    tq_image in = bgr_planar(bgr);
    // Each library algorithm is paired with OpenCV's flag for the same interpolation; bicubic maps
    // to INTER_CUBIC.
    const struct {
        tqcv_resize_algorithm algorithm;
        int cv_code;
    } cases[] = {{TQCV_INTER_NEAREST, cv::INTER_NEAREST}, {TQCV_INTER_LINEAR, cv::INTER_LINEAR},
                 {TQCV_INTER_BICUBIC, cv::INTER_CUBIC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        cv::Mat expected;
        // An 80 by 60 crop at (10, 5) is stretched to 50 wide by 70 high, so it shrinks one way,
        // grows the other and changes aspect.
        cv::resize(bgr(cv::Rect(10, 5, 80, 60)), expected, cv::Size(50, 70), 0, 0, c.cv_code);
        // The region fields follow the OpenCV call: crop x, y, width and height, then output width
        // and height.
        tqcv_resize_region region{10, 5, 80, 60, 50, 70};
        tqcv_resize_request request{&region, 1, 1, 0, 0, 0, c.algorithm};
        tq_image out = empty(70, 50, FORMAT_BGR_PLANAR);
        // The resize path, and the vpp path below with a crop rectangle, must both give OpenCV's
        // pixels exactly.
        ASSERT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &out), TQ_SUCCESS);
        EXPECT_EQ(max_diff(planar(out), expected), 0);

        tqcv_rect rect{10, 5, 80, 60};
        tq_image packed = empty(70, 50, FORMAT_BGR_PACKED);
        ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &packed, &rect, c.algorithm), TQ_SUCCESS);
        EXPECT_EQ(max_diff(plane(packed, 0, CV_8UC3, 50), expected), 0);
    }
}

TEST_F(TqcvConvertTest, Nv12ScaledToBgrPlanarStaysCloseToConvertThenResize) {
    // A soft picture keeps colours away from the clamps, where the order of scaling and conversion
    // matters least.
    const cv::Mat bgr = soft_picture(108, 192, 4);
    tq_image in = yuv(bgr, FORMAT_NV12);
    cv::Mat i420, full, expected;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    cv::cvtColor(i420, full, cv::COLOR_YUV2BGR_I420);
    // Reference: convert at full size, then scale 192 by 108 down to 64 by 64.
    cv::resize(full, expected, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
    tq_image out = empty(64, 64, FORMAT_BGR_PLANAR);
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_LINEAR), TQ_SUCCESS);
    cv::Mat diff;
    // Closeness is judged by the mean absolute difference over all channels, with a separate cap
    // on the largest single difference.
    cv::absdiff(planar(out), expected, diff);
    EXPECT_LT(cv::mean(diff.reshape(1))[0], 2.0);  // chroma is scaled before conversion
    EXPECT_LT(max_diff(planar(out), expected), 24);
}

TEST_F(TqcvConvertTest, GrayIsTheLumaPlaneAndRgbGrayUsesOpenCvWeights) {
    const cv::Mat bgr = picture(20, 30, 5);
    tq_image nv12 = yuv(bgr, FORMAT_NV12);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    // A 16 by 10 crop at (4, 2) into a 10 by 16 output needs no scaling, so nearest sampling reads
    // the luma bytes unchanged.
    tqcv_rect rect{4, 2, 16, 10};
    tq_image gray = empty(10, 16, FORMAT_GRAY);
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, nv12, &gray, &rect, TQCV_INTER_NEAREST), TQ_SUCCESS);
    // Gray from NV12 must equal the crop of OpenCV's Y plane, with no weighting of the colours.
    EXPECT_EQ(max_diff(plane(gray, 0), i420(cv::Rect(4, 2, 16, 10))), 0);

    // bgr.reshape(1, 20) gives 20 rows of 90 bytes, the packed layout of a 30-pixel BGR row.
    tq_image packed = upload({bgr.reshape(1, 20)}, 20, 30, FORMAT_BGR_PACKED);
    tq_image from_rgb = empty(20, 30, FORMAT_GRAY);
    ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &packed, &from_rgb), TQ_SUCCESS);
    cv::Mat expected;
    cv::cvtColor(bgr, expected, cv::COLOR_BGR2GRAY);
    // Packed BGR to gray must use OpenCV's weights and rounding exactly.
    EXPECT_EQ(max_diff(plane(from_rgb, 0), expected), 0);
}

TEST_F(TqcvConvertTest, PackedOrdersAndFloatOutputs) {
    const cv::Mat bgr = picture(8, 12, 6);
    tq_image in = upload({bgr.reshape(1, 8)}, 8, 12, FORMAT_BGR_PACKED);
    tq_image argb = empty(8, 12, FORMAT_ARGB_PACKED);
    ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &in, &argb), TQ_SUCCESS);
    cv::Mat expected;
    // Channels are numbered across the inputs: bgr is 0..2 and the all-255 plane is 3. The pairs
    // (3,0), (2,1), (1,2), (0,3) give A, R, G, B. The output is allocated inside the argument
    // because mixChannels writes into matrices that already exist.
    cv::mixChannels(std::vector<cv::Mat>{bgr, cv::Mat(8, 12, CV_8UC1, cv::Scalar(255))},
                    std::vector<cv::Mat>{expected = cv::Mat(8, 12, CV_8UC4)}, std::vector<int>{3, 0, 2, 1, 1, 2, 0, 3});
    EXPECT_EQ(max_diff(plane(argb, 0, CV_8UC4, 12), expected), 0);

    tq_image floats = empty(8, 12, FORMAT_RGBP_SEPARATE, DATA_TYPE_EXT_FLOAT32);
    // ARGB input into separate float planes: plane 0 must hold red as unscaled floats, 0..255.
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, argb, &floats, nullptr, TQCV_INTER_NEAREST), TQ_SUCCESS);
    cv::Mat red;
    cv::extractChannel(bgr, red, 2);
    red.convertTo(red, CV_32F);
    EXPECT_EQ(max_diff(plane(floats, 0, CV_32FC1, 12), red), 0);
}

TEST_F(TqcvConvertTest, ConvertToAppliesOneLinearMapPerChannel) {
    const cv::Mat bgr = picture(6, 10, 7);
    tq_image in = bgr_planar(bgr);
    tq_image out = empty(6, 10, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_FLOAT32);
    // Fields in the order alpha_0, beta_0, alpha_1, beta_1, alpha_2, beta_2, as the arrays below
    // read them. Channel c becomes a[c] * x + b[c].
    tqcv_linear_coeffs coeffs{0.5f, 1.0f, 2.0f, -3.0f, -1.0f, 255.0f};
    ASSERT_EQ(tqcv_image_convert_to(handle_, 1, coeffs, &in, &out), TQ_SUCCESS);
    const double a[] = {0.5, 2.0, -1.0}, b[] = {1.0, -3.0, 255.0};
    const cv::Mat got = planar(out, CV_32FC1);
    for (int c = 0; c < 3; ++c) {
        cv::Mat channel, expected;
        cv::extractChannel(bgr, channel, c);
        // For example, red 100 gives -1 * 100 + 255 = 155. Exact equality needs the same float
        // rounding as OpenCV's convertTo.
        channel.convertTo(expected, CV_32F, a[c], b[c]);
        cv::Mat got_channel;
        cv::extractChannel(got, got_channel, c);
        EXPECT_EQ(max_diff(got_channel, expected), 0) << c;
    }
    // Byte outputs saturate.
    tq_image bytes = empty(6, 10, FORMAT_BGR_PLANAR);
    // Blue is scaled by 4 and stored in bytes: 70 becomes 280 and saturates to 255, as convertTo
    // does.
    ASSERT_EQ(tqcv_image_convert_to(handle_, 1, tqcv_linear_coeffs{4, 0, 1, 0, 1, 0}, &in, &bytes), TQ_SUCCESS);
    cv::Mat blue, expected_blue;
    cv::extractChannel(bgr, blue, 0);
    blue.convertTo(expected_blue, CV_8U, 4.0);
    cv::Mat got_blue;
    cv::extractChannel(planar(bytes), got_blue, 0);
    EXPECT_EQ(max_diff(got_blue, expected_blue), 0);

    tq_image packed = empty(6, 10, FORMAT_BGR_PACKED);
    // A packed input is refused. An output in another channel order is a parameter error, and so
    // is a count of zero.
    EXPECT_NE(tqcv_image_convert_to(handle_, 1, coeffs, &packed, &packed), TQ_SUCCESS);
    tq_image other = empty(6, 10, FORMAT_RGB_PLANAR);
    EXPECT_EQ(tqcv_image_convert_to(handle_, 1, coeffs, &in, &other), TQ_ERR_PARAM);
    EXPECT_EQ(tqcv_image_convert_to(handle_, 0, coeffs, &in, &out), TQ_ERR_PARAM);
}

// Converting 4:2:0 while scaling gives the pixels of converting the whole picture first, then
// scaling it into the window: for every 4:2:0 layout, both channel orders, down- and upscaling.
TEST_F(TqcvConvertTest, YuvResizePaddingEqualsConvertingThenScalingIntoTheWindow) {
    // Case one is a letterbox: 1920 by 1080 divided by 3 is 640 by 360, placed at y = (640 − 360)
    // / 2 = 140. Case two upscales 38 by 20 into a 51 by 37 window at the odd offset (3, 5) of a
    // 60 by 48 output.
    const struct {
        cv::Size in;
        tqcv_padding_request padding;
        cv::Size out;
    } cases[] = {{{1920, 1080}, {0, 140, 640, 360, 114, 114, 114, 1}, {640, 640}},
                 {{38, 20}, {3, 5, 51, 37, 200, 100, 50, 1}, {60, 48}}};
    for (const auto& c : cases) {
        const cv::Mat bgr = picture(c.in.height, c.in.width, 11);
        for (tq_image_format_ext format : {FORMAT_NV12, FORMAT_NV21, FORMAT_YUV420P}) {
            for (tq_image_format_ext rgb : {FORMAT_BGR_PLANAR, FORMAT_RGB_PLANAR}) {
                SCOPED_TRACE(::testing::Message() << c.in << " format " << format << " into " << rgb);
                tq_image in = yuv(bgr, format);
                // Reference step one: convert the whole picture, at its own size, into the same
                // RGB order.
                tq_image converted = empty(c.in.height, c.in.width, rgb);
                ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &in, &converted), TQ_SUCCESS);
                tq_image expected = empty(c.out.height, c.out.width, rgb);
                tqcv_padding_request padding = c.padding;
                // Reference step two: scale the converted picture into the padded window with
                // linear interpolation.
                ASSERT_EQ(tqcv_image_vpp_convert_padding(handle_, 1, converted, &expected, &padding, nullptr,
                                                         TQCV_INTER_LINEAR),
                          TQ_SUCCESS);
                tq_image got = empty(c.out.height, c.out.width, rgb);
                // The one-call route takes the output and the padding by value, and it must match
                // the two steps exactly.
                ASSERT_EQ(tqcv_image_vpp_yuv_resize_padding(handle_, in, got, c.padding, TQCV_INTER_LINEAR),
                          TQ_SUCCESS);
                EXPECT_EQ(max_diff(planar(got), planar(expected)), 0);
            }
        }
    }
    // Other algorithms, odd sizes and outputs other than 8-bit planar RGB are left to the two steps.
    tq_image nv12 = yuv(picture(16, 24, 12), FORMAT_NV12);
    tq_image out = empty(16, 16, FORMAT_BGR_PLANAR);
    const tqcv_padding_request padding{0, 0, 16, 16, 0, 0, 0, 1};
    // Nearest interpolation is not supported by the one-call route.
    EXPECT_EQ(tqcv_image_vpp_yuv_resize_padding(handle_, nv12, out, padding, TQCV_INTER_NEAREST), TQ_ERR_NOT_SUPPORTED);
    // An NV12 picture of 15 rows, with an 8-row chroma plane, is refused for its odd height.
    tq_image odd = upload({cv::Mat(15, 24, CV_8UC1, cv::Scalar(90)), cv::Mat(8, 24, CV_8UC1, cv::Scalar(128))}, 15, 24,
                          FORMAT_NV12);
    EXPECT_EQ(tqcv_image_vpp_yuv_resize_padding(handle_, odd, out, padding, TQCV_INTER_LINEAR), TQ_ERR_NOT_SUPPORTED);
    tq_image packed = empty(16, 16, FORMAT_BGR_PACKED);
    EXPECT_EQ(tqcv_image_vpp_yuv_resize_padding(handle_, nv12, packed, padding, TQCV_INTER_LINEAR),
              TQ_ERR_NOT_SUPPORTED);
    // A 16-wide window at x = 8 ends at 24, past the 16-wide output: a parameter error, not an
    // unsupported request.
    const tqcv_padding_request outside{8, 0, 16, 16, 0, 0, 0, 1};
    EXPECT_EQ(tqcv_image_vpp_yuv_resize_padding(handle_, nv12, out, outside, TQCV_INTER_LINEAR), TQ_ERR_PARAM);
}

// Planes large enough to be converted in parts give what one conversion of each plane gives.
TEST_F(TqcvConvertTest, ConvertToOfLargePlanesEqualsOneConversionPerPlane) {
    // 241 by 333 is odd both ways, so any division into parts leaves uneven remainders.
    const cv::Mat bgr = picture(241, 333, 9);
    tq_image in = bgr_planar(bgr);
    tq_image out = empty(241, 333, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_FLOAT32);
    // The coefficients are non-round, normalisation-style values, so the parts must reproduce the
    // float rounding exactly.
    tqcv_linear_coeffs coeffs{1.0f / 255, -0.485f / 0.229f, 1.0f / 57.12f, 0.1f, 3.3f, -7.7f};
    ASSERT_EQ(tqcv_image_convert_to(handle_, 1, coeffs, &in, &out), TQ_SUCCESS);
    const double a[] = {coeffs.alpha_0, coeffs.alpha_1, coeffs.alpha_2};
    const double b[] = {coeffs.beta_0, coeffs.beta_1, coeffs.beta_2};
    const std::vector<cv::Mat> got = split(planar(out, CV_32FC1)), channels = split(bgr);
    for (int c = 0; c < 3; ++c) {
        cv::Mat expected;
        channels[c].convertTo(expected, CV_32F, a[c], b[c]);
        // A NORM_INF of zero means every element is identical, not just close.
        EXPECT_EQ(cv::norm(got[c], expected, cv::NORM_INF), 0) << c;
    }
}

TEST_F(TqcvConvertTest, PaddingPlacesTheScaledCropInItsWindow) {
    const cv::Mat bgr = picture(40, 40, 8);
    tq_image in = bgr_planar(bgr);
    tq_image out = empty(32, 48, FORMAT_BGR_PLANAR);
    // A 24 by 20 window at (8, 4) fits in the 48 by 32 output with room on all sides: 8 + 24 = 32
    // ≤ 48 and 4 + 20 = 24 ≤ 32.
    tqcv_padding_request padding{8, 4, 24, 20, 200, 100, 50, 1};
    tqcv_rect rect{0, 0, 40, 40};
    ASSERT_EQ(tqcv_image_vpp_convert_padding(handle_, 1, in, &out, &padding, &rect, TQCV_INTER_LINEAR), TQ_SUCCESS);
    // The padding colour on all four sides of the window, the scaled picture in it.
    cv::Mat expected(32, 48, CV_8UC3, cv::Scalar(50, 100, 200));
    cv::resize(bgr, expected(cv::Rect(8, 4, 24, 20)), cv::Size(24, 20), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(max_diff(planar(out), expected), 0);

    // A YUV output's window must lie on the chroma grid; a window past the edge is a parameter error.
    tq_image nv12 = empty(32, 48, FORMAT_NV12);
    // x = 3 is odd, so it is off NV12's 2 by 2 chroma grid.
    tqcv_padding_request odd{3, 4, 24, 20, 0, 0, 0, 1};
    EXPECT_EQ(tqcv_image_vpp_convert_padding(handle_, 1, in, &nv12, &odd, &rect, TQCV_INTER_LINEAR),
              TQCV_VPP_UNSUPPORTED);
    // x = 30 plus a width of 24 ends at 54, past the 48-wide output.
    tqcv_padding_request outside{30, 4, 24, 20, 0, 0, 0, 1};
    EXPECT_EQ(tqcv_image_vpp_convert_padding(handle_, 1, in, &out, &outside, &rect, TQCV_INTER_LINEAR),
              TQ_ERR_PARAM);
}

TEST_F(TqcvConvertTest, ImageUnitRefusalsAnswerNine) {
    const cv::Mat bgr = picture(64, 64, 9);
    tq_image in = bgr_planar(bgr);
    tq_image out = empty(32, 32, FORMAT_BGR_PLANAR);
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_NEAREST), TQ_SUCCESS);
    // Until tqemu_reset the emulator refuses image-unit work, and both the plain and the padded
    // call report TQCV_VPP_UNSUPPORTED.
    tqemu_set_vpp_unsupported(1);
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_NEAREST), TQCV_VPP_UNSUPPORTED);
    tqcv_padding_request padding{0, 0, 32, 32, 0, 0, 0, 0};
    EXPECT_EQ(tqcv_image_vpp_convert_padding(handle_, 1, in, &out, &padding, nullptr, TQCV_INTER_NEAREST),
              TQCV_VPP_UNSUPPORTED);
    tqemu_reset();
    // After the reset the same request succeeds, so the refusal came only from the emulator
    // switch.
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_NEAREST), TQ_SUCCESS);

    tq_image tiny = empty(1, 1, FORMAT_BGR_PLANAR);  // 64 to 1 is beyond the unit's range
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &tiny, nullptr, TQCV_INTER_NEAREST), TQCV_VPP_UNSUPPORTED);
    tqcv_resize_region region{0, 0, 64, 64, 1, 1};
    tqcv_resize_request request{&region, 1, 1, 0, 0, 0, TQCV_INTER_NEAREST};
    EXPECT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &tiny), TQ_SUCCESS);  // the tensor unit can
    // Signed byte outputs are refused by the image unit.
    tq_image signed_out = empty(32, 32, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE_SIGNED);
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &signed_out, nullptr, TQCV_INTER_NEAREST),
              TQCV_VPP_UNSUPPORTED);
}

TEST_F(TqcvConvertTest, OutputsWithoutMemoryGetTheirOwnAndBadRequestsAreRefused) {
    tq_image in = bgr_planar(picture(16, 16, 10));
    tq_image out = empty(8, 8, FORMAT_BGR_PLANAR);
    // out comes from empty(), and the call gives it memory of its own.
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, TQCV_INTER_NEAREST), TQ_SUCCESS);
    EXPECT_FALSE(tq_image_is_attached(out));  // owned by the descriptor, freed by its destruction
    EXPECT_EQ(counters().live_allocations - before_.live_allocations, 2);

    // x = 8 plus a width of 9 is 17, one past the 16-wide input.
    tqcv_rect outside{8, 8, 9, 8};
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, &outside, TQCV_INTER_NEAREST), TQ_ERR_PARAM);
    tqcv_rect negative{-1, 0, 4, 4};
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, &negative, TQCV_INTER_NEAREST), TQ_ERR_PARAM);
    // An algorithm value cast from 3 is a parameter error.
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, nullptr, static_cast<tqcv_resize_algorithm>(3)),
              TQ_ERR_PARAM);
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 0, in, &out, nullptr, TQCV_INTER_NEAREST), TQ_ERR_PARAM);
    tq_image uncreated{};
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, uncreated, &out, nullptr, TQCV_INTER_NEAREST), TQ_ERR_PARAM);
    // Storage conversion does not scale, so a 9 by 8 output for a 16 by 16 input is a parameter
    // error.
    tq_image wrong_size = empty(9, 8, FORMAT_BGR_PLANAR);
    EXPECT_EQ(tqcv_image_storage_convert(handle_, 1, &in, &wrong_size), TQ_ERR_PARAM);
    // The emulator makes the next tqcv_image_resize fail once, so this call returns the injected
    // error.
    tqemu_fail_next("tqcv_image_resize", 1);
    tqcv_resize_region region{0, 0, 16, 16, 8, 8};
    tqcv_resize_request request{&region, 1, 1, 0, 0, 0, TQCV_INTER_NEAREST};
    EXPECT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &out), TQ_ERR_INJECTED);
    // With stretch_fit cleared, the same request is not supported.
    request.stretch_fit = 0;
    EXPECT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &out), TQ_ERR_NOT_SUPPORTED);
}

TEST_F(TqcvConvertTest, CropCutsEachRectangleIntoItsOutput) {
    const cv::Mat bgr = picture(20, 30, 11);
    tq_image in = upload({bgr.reshape(1, 20)}, 20, 30, FORMAT_BGR_PACKED);
    // The first rectangle is the whole 30 by 20 picture; the second is a 10 by 4 piece at (5, 6).
    tqcv_rect rects[2] = {{0, 0, 30, 20}, {5, 6, 10, 4}};
    tq_image outs[2] = {empty(20, 30, FORMAT_BGR_PACKED), empty(4, 10, FORMAT_BGR_PACKED)};
    ASSERT_EQ(tqcv_image_crop(handle_, 2, rects, in, outs), TQ_SUCCESS);
    EXPECT_EQ(max_diff(plane(outs[0], 0, CV_8UC3, 30), bgr), 0);
    EXPECT_EQ(max_diff(plane(outs[1], 0, CV_8UC3, 10), bgr(cv::Rect(5, 6, 10, 4))), 0);
    // x = 21 plus a width of 10 is 31, past the 30-wide input.
    tqcv_rect past{21, 0, 10, 4};
    EXPECT_EQ(tqcv_image_crop(handle_, 1, &past, in, &outs[1]), TQ_ERR_PARAM);
}

TEST_F(TqcvConvertTest, FormatInfoGivesPlanesAndStrides) {
    int strides[2] = {64, 64};
    tq_image image{};
    // NV12 with height 10, width 30 and a stride of 64 for both planes.
    ASSERT_EQ(tq_image_create(handle_, 10, 30, FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE, &image, strides), TQ_SUCCESS);
    images_.push_back(image);
    tq_image_format_info_t info;
    ASSERT_EQ(tq_image_get_format_info(&image, &info), TQ_SUCCESS);
    EXPECT_EQ(info.plane_nb, 2);
    EXPECT_EQ(info.stride[0], 64);
    EXPECT_EQ(info.stride[1], 64);
    // The chroma plane has half of the 10 rows.
    EXPECT_EQ(info.height[1], 5);
    // With explicit strides given, default_stride stays 0.
    EXPECT_EQ(info.default_stride, 0);
    EXPECT_EQ(tq_mem_get_device_addr(info.plane_data[0]), 0u);
    tq_image uncreated{};
    // A zero-initialised descriptor is refused.
    EXPECT_EQ(tq_image_get_format_info(&uncreated, &info), TQ_ERR_PARAM);
}

TEST_F(TqcvConvertTest, CompressedImagesReadAsNv12WhenTheirRowTablesMatch) {
    const cv::Mat bgr = picture(16, 24, 12);
    cv::Mat i420, expected;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);
    const cv::Mat y = i420.rowRange(0, 16);
    const cv::Mat uv = interleave(i420.rowRange(16, 20).reshape(1, 8), i420.rowRange(20, 24).reshape(1, 8));
    // Row tables have 16 bytes per row: 16 rows for luma and 8 for chroma, both written for width
    // 24.
    cv::Mat luma_table(16, 16, CV_8UC1), chroma_table(8, 16, CV_8UC1);
    tq_fbc::write_table(luma_table.data, tq_fbc::kLumaTag, 16, 24);
    tq_fbc::write_table(chroma_table.data, tq_fbc::kChromaTag, 8, 24);
    tq_image compressed = upload({y, uv, luma_table, chroma_table}, 16, 24, FORMAT_COMPRESSED);
    tq_image out = empty(16, 24, FORMAT_BGR_PACKED);
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, compressed, &out, nullptr, TQCV_INTER_LINEAR), TQ_SUCCESS);
    // A compressed image whose tables match reads like NV12 and must convert exactly like OpenCV's
    // I420 round trip.
    EXPECT_EQ(max_diff(plane(out, 0, CV_8UC3, 24), expected), 0);

    cv::Mat swapped(16, 16, CV_8UC1);
    tq_fbc::write_table(swapped.data, tq_fbc::kChromaTag, 16, 24);  // the chroma tag on the luma table
    tq_image wrong = upload({y, uv, swapped, chroma_table}, 16, 24, FORMAT_COMPRESSED);
    // Mismatched tags are a parameter error. A compressed output is refused as unsupported.
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, wrong, &out, nullptr, TQCV_INTER_LINEAR), TQ_ERR_PARAM);
    tq_image compressed_out = empty(16, 24, FORMAT_COMPRESSED);
    EXPECT_EQ(tqcv_image_vpp_convert(handle_, 1, compressed, &compressed_out, nullptr, TQCV_INTER_LINEAR),
              TQCV_VPP_UNSUPPORTED);
}

TEST_F(TqcvConvertTest, Unscaled420CropsIntoPlanarOutputsEqualThePackedConversion) {
    // Noise planes reach every clamp of the matrices; the planar outputs take the one-pass route,
    // the packed ones the general one.
    cv::Mat y(48, 64, CV_8UC1), u(24, 32, CV_8UC1), v(24, 32, CV_8UC1);
    cv::RNG rng(7);
    // Seeded uniform 0..255 planes reach the extremes of every channel.
    for (cv::Mat* m : {&y, &u, &v}) rng.fill(*m, cv::RNG::UNIFORM, 0, 256);
    // The whole picture, and a 58 by 40 crop at the even offset (2, 4), which lies on the chroma
    // grid.
    const tqcv_rect crops[] = {{0, 0, 64, 48}, {2, 4, 58, 40}};
    for (auto format : {FORMAT_YUV420P, FORMAT_NV12, FORMAT_NV21}) {
        // The same three random planes are arranged as three planes, as U then V interleaved, or
        // as V then U interleaved.
        const tq_image in = format == FORMAT_YUV420P ? upload({y, u, v}, 48, 64, format)
                            : format == FORMAT_NV12  ? upload({y, interleave(u, v)}, 48, 64, format)
                                                     : upload({y, interleave(v, u)}, 48, 64, format);
        for (auto csc : {TQCV_CSC_YCBCR2RGB_BT601, TQCV_CSC_YPBPR2RGB_BT601}) {
            for (tqcv_rect crop : crops) {
                SCOPED_TRACE(::testing::Message() << format << " csc " << csc << " crop x " << crop.start_x);
                tq_image packed = empty(crop.crop_h, crop.crop_w, FORMAT_BGR_PACKED);
                tq_image planar_out = empty(crop.crop_h, crop.crop_w, FORMAT_BGR_PLANAR);
                ASSERT_EQ(tqcv_image_vpp_csc_matrix_convert(handle_, 1, in, &packed, csc, nullptr,
                                                            TQCV_INTER_LINEAR, &crop), TQ_SUCCESS);
                ASSERT_EQ(tqcv_image_vpp_csc_matrix_convert(handle_, 1, in, &planar_out, csc, nullptr,
                                                            TQCV_INTER_LINEAR, &crop), TQ_SUCCESS);
                // The planar output, read as one BGR picture, must equal the packed output byte
                // for byte.
                EXPECT_EQ(max_diff(planar(planar_out), plane(packed, 0, CV_8UC3, crop.crop_w)), 0);
            }
        }
    }
}

// RGB crops encoded into 4:2:0 layouts, converted in bands of rows across threads: every band,
// first to last, equals OpenCV's encoding of the whole crop.
struct EncodeCase {
    const char* name;
    // The whole picture, as width by height.
    cv::Size picture;
    // The region encoded at its own size, with no scaling; its origin may be odd.
    cv::Rect crop;
    // The input layout; the output layouts are swept inside the test.
    tq_image_format_ext format;
};

class BgrEncodeBandsTest : public TqcvConvertTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(BgrEncodeBandsTest, EveryRowEqualsOpenCvsEncodingOfTheCrop) {
    const EncodeCase& c = GetParam();
    const cv::Mat bgr = picture(c.picture.height, c.picture.width, 5);
    tq_image in{};
    switch (c.format) {
        case FORMAT_BGR_PLANAR: in = bgr_planar(bgr); break;
        case FORMAT_BGR_PACKED: in = upload({bgr.reshape(1, bgr.rows)}, bgr.rows, bgr.cols, c.format); break;
        case FORMAT_RGB_PACKED: {
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            in = upload({rgb.reshape(1, rgb.rows)}, rgb.rows, rgb.cols, c.format);
            break;
        }
        // FAIL returns from the test body, so an unknown layout stops before any encoding.
        default: FAIL() << "no input layout " << c.format;
    }
    const int h = c.crop.height, w = c.crop.width;
    cv::Mat i420;
    cv::cvtColor(bgr(c.crop), i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat y = i420.rowRange(0, h);
    // U and V are taken by raw offsets into I420 rather than h/4 row slices, which works for
    // heights that are not a multiple of 4. For 470 by 70, U is 35 by 235 starting at row 70, and
    // V starts 35 * 235 bytes later.
    const cv::Mat u(h / 2, w / 2, CV_8UC1, i420.ptr(h)), v(h / 2, w / 2, CV_8UC1, i420.ptr(h) + h / 2 * (w / 2));
    for (auto format : {FORMAT_YUV420P, FORMAT_NV12, FORMAT_NV21}) {
        tq_image out = empty(h, w, format);
        // Source and output sizes are equal, so nothing is scaled and the call crops and encodes.
        tqcv_resize_region region{c.crop.x, c.crop.y, w, h, w, h};
        tqcv_resize_request request{&region, 1, 1, 0, 0, 0, TQCV_INTER_LINEAR};
        ASSERT_EQ(tqcv_image_resize(handle_, 1, &request, &in, &out), TQ_SUCCESS) << format;
        EXPECT_EQ(max_diff(plane(out, 0, CV_8UC1, w), y), 0) << format;
        if (format == FORMAT_YUV420P) {
            // In the three-plane output, the U and V planes are w/2 wide.
            EXPECT_EQ(max_diff(plane(out, 1, CV_8UC1, w / 2), u), 0);
            EXPECT_EQ(max_diff(plane(out, 2, CV_8UC1, w / 2), v), 0);
        } else {
            // Interleaved layouts hold w bytes per chroma row, in the order the layout names.
            const cv::Mat uv = format == FORMAT_NV12 ? interleave(u, v) : interleave(v, u);
            EXPECT_EQ(max_diff(plane(out, 1, CV_8UC1, w), uv), 0) << format;
        }
    }
}

// full_hd_crop and packed_crop start at the odd offsets (7, 9) and (3, 5); the last two cases are
// 70 and 6 rows high.
INSTANTIATE_TEST_SUITE_P(
    Crops, BgrEncodeBandsTest,
    ::testing::Values(EncodeCase{"video_frame", {768, 576}, {0, 0, 768, 576}, FORMAT_BGR_PLANAR},
                      EncodeCase{"full_hd_crop", {1930, 1090}, {7, 9, 1920, 1080}, FORMAT_BGR_PLANAR},
                      EncodeCase{"packed_crop", {1290, 730}, {3, 5, 1280, 720}, FORMAT_BGR_PACKED},
                      EncodeCase{"other_order", {640, 480}, {0, 0, 640, 480}, FORMAT_RGB_PACKED},
                      EncodeCase{"short_last_band", {470, 70}, {0, 0, 470, 70}, FORMAT_BGR_PLANAR},
                      EncodeCase{"one_row_pair_a_band", {20000, 6}, {0, 0, 20000, 6}, FORMAT_BGR_PLANAR}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Scaled 4:2:0 crops into 8-bit planar RGB: exactly OpenCV's linear resize of the luma and chroma
// planes followed by its 4:2:0 conversion at the output size.
struct ScaledYuvCase {
    const char* name;
    // The input YUV layout.
    tq_image_format_ext format;
    cv::Size picture;
    // The crop in luma pixels, of any parity.
    cv::Rect crop;
    // The output size, as width by height.
    cv::Size out;
    // Planar BGR or planar RGB.
    tq_image_format_ext out_format;
};

class ScaledYuvTest : public TqcvConvertTest, public ::testing::WithParamInterface<ScaledYuvCase> {};

TEST_P(ScaledYuvTest, EqualsOpenCvsPlaneResizeThenConversion) {
    const ScaledYuvCase& c = GetParam();
    const int h = c.picture.height, w = c.picture.width;
    const cv::Mat bgr = picture(h, w, 6);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat y = i420.rowRange(0, h);
    const cv::Mat u = i420.rowRange(h, h + h / 4).reshape(1, h / 2);
    const cv::Mat v = i420.rowRange(h + h / 4, h + h / 2).reshape(1, h / 2);
    // The library's input is built from the same picture's I420 planes.
    tq_image in = yuv(bgr, c.format);

    // The chroma rectangle covers every chroma sample the luma crop touches: it starts at
    // floor(x/2) and ends at ceil((x + width)/2). For (5, 7, 301, 203) that is x 2, width (306 +
    // 1)/2 − 2 = 151, y 3, height (210 + 1)/2 − 3 = 102.
    const cv::Rect chroma(c.crop.x / 2, c.crop.y / 2, (c.crop.x + c.crop.width + 1) / 2 - c.crop.x / 2,
                          (c.crop.y + c.crop.height + 1) / 2 - c.crop.y / 2);
    // Chroma output is half the luma output: 640 by 640 gives 320 by 320, 150 by 100 gives 75 by
    // 50, and 40 by 30 gives 20 by 15.
    const cv::Size chroma_out(c.out.width / 2, c.out.height / 2);
    cv::Mat y_scaled, uv_scaled, expected;
    cv::resize(y(c.crop), y_scaled, c.out, 0, 0, cv::INTER_LINEAR);
    if (c.format == FORMAT_YUV420P) {  // planes scaled one by one
        cv::Mat u_scaled, v_scaled;
        cv::resize(u(chroma), u_scaled, chroma_out, 0, 0, cv::INTER_LINEAR);
        cv::resize(v(chroma), v_scaled, chroma_out, 0, 0, cv::INTER_LINEAR);
        // The separately scaled planes are reinterleaved as two channels so cvtColorTwoPlane can
        // read them.
        uv_scaled = interleave(u_scaled, v_scaled).reshape(2, chroma_out.height);
    } else {  // the interleaved plane scaled as one two-channel matrix
        // Reshaped to two channels of w/2 columns, so the resize treats each chroma pair as one
        // pixel.
        const cv::Mat uv = (c.format == FORMAT_NV12 ? interleave(u, v) : interleave(v, u)).reshape(2, h / 2);
        cv::resize(uv(chroma), uv_scaled, chroma_out, 0, 0, cv::INTER_LINEAR);
    }
    // NV21's chroma is V first, so it takes the NV21 code; NV12 and the U-then-V plane built from
    // YUV420P take the NV12 code.
    cv::cvtColorTwoPlane(y_scaled, uv_scaled, expected,
                         c.format == FORMAT_NV21 ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2BGR_NV12);
    // RGB output is the same pixels with the channel order swapped.
    if (c.out_format == FORMAT_RGB_PLANAR) cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);

    tq_image out = empty(c.out.height, c.out.width, c.out_format);
    tqcv_rect rect{c.crop.x, c.crop.y, c.crop.width, c.crop.height};
    // The library does the whole crop, scale and conversion in one call and must match exactly.
    ASSERT_EQ(tqcv_image_vpp_convert(handle_, 1, in, &out, &rect, TQCV_INTER_LINEAR), TQ_SUCCESS);
    EXPECT_EQ(max_diff(planar(out), expected), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ScaledYuvTest,
    ::testing::Values(
        ScaledYuvCase{"full_hd_to_network_input", FORMAT_NV12, {1920, 1080}, {0, 0, 1920, 1080}, {640, 640},
                      FORMAT_BGR_PLANAR},
        ScaledYuvCase{"vu_order_odd_crop", FORMAT_NV21, {480, 360}, {5, 7, 301, 203}, {150, 100}, FORMAT_BGR_PLANAR},
        ScaledYuvCase{"three_planes_scaled_up", FORMAT_YUV420P, {120, 88}, {0, 0, 120, 88}, {250, 180},
                      FORMAT_RGB_PLANAR},
        ScaledYuvCase{"crop_at_its_size_odd_origin", FORMAT_NV12, {64, 48}, {3, 1, 40, 30}, {40, 30},
                      FORMAT_BGR_PLANAR}),
    [](const ::testing::TestParamInfo<ScaledYuvCase>& info) { return std::string(info.param.name); });
