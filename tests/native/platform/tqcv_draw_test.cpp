/*
 * Checks the vision library's warp, drawing, mosaic, watermark and overlay calls against OpenCV
 * run on the same host matrices. Each test builds device images with the fixture's upload and
 * empty helpers, makes one or more tqcv calls through handle_, then reads the planes back with
 * planar or plane and compares them by max_diff, mostly asking for an exact match. Refused calls
 * must return TQ_ERR_PARAM and leave the image as it was. The last test opens the full and the
 * minimal library builds with dlopen and checks which symbols each exports.
 */
#include <dlfcn.h>

#include <opencv2/imgproc.hpp>

#include "platform/tqcv_fixture.h"
#include "tq/tqcv_mat.h"

namespace {

// Seeded uniform noise, so the same seed gives the same picture on every run; cv::RNG's integer
// range excludes 256, so values cover 0 to 255.
cv::Mat noise(int h, int w, int seed) {
    cv::Mat bgr(h, w, CV_8UC3);
    cv::RNG(seed).fill(bgr, cv::RNG::UNIFORM, 0, 256);
    return bgr;
}

}  // namespace

class TqcvDrawTest : public TqcvTest {
protected:
    // Splits packed BGR into its three planes stacked vertically, 3 * rows rows of cols bytes, and
    // uploads that as the single plane of a FORMAT_BGR_PLANAR image; planar() merges them back for
    // comparison.
    tq_image bgr_planar(const cv::Mat& bgr) { return upload({stacked(bgr)}, bgr.rows, bgr.cols, FORMAT_BGR_PLANAR); }
};

TEST_F(TqcvDrawTest, AffineWarpsMatchOpenCvInBothConventions) {
    const cv::Mat bgr = noise(40, 50, 1);
    tq_image in = bgr_planar(bgr);
    float m[6] = {0.8f, 0.2f, 3.0f, -0.1f, 0.9f, 5.0f};
    tqcv_affine_request request{m, 1};
    // Wraps m without copying, so OpenCV gets the very coefficients the request points at.
    const cv::Mat matrix(2, 3, CV_32F, m);
    const struct {
        bool opencv_like;
        int use_bilinear;
    } cases[] = {{false, 0}, {false, 1}, {true, 0}, {true, 1}};
    for (const auto& c : cases) {
        // Labels the case as two digits, opencv_like then use_bilinear, e.g. 10 for the
        // OpenCV-like nearest-neighbour run.
        SCOPED_TRACE(c.opencv_like * 10 + c.use_bilinear);
        tq_image out = empty(30, 45, FORMAT_BGR_PLANAR);
        const auto warp = c.opencv_like ? tqcv_image_warp_affine_similar_to_opencv : tqcv_image_warp_affine;
        ASSERT_EQ(warp(handle_, 1, &request, &in, &out, c.use_bilinear), TQ_SUCCESS);
        cv::Mat expected;
        // The plain tqcv_image_warp_affine must equal OpenCV under WARP_INVERSE_MAP, so it takes m
        // as mapping output pixels to input pixels, while the similar_to_opencv variant takes m
        // the way warpAffine does by default; both interpolations must match exactly.
        const int flags = (c.use_bilinear ? cv::INTER_LINEAR : cv::INTER_NEAREST) |
                          (c.opencv_like ? 0 : cv::WARP_INVERSE_MAP);
        cv::warpAffine(bgr, expected, matrix, cv::Size(45, 30), flags);
        EXPECT_EQ(max_diff(planar(out), expected), 0);
    }
    // The same warp into a packed BGR output is refused.
    tq_image packed = empty(30, 45, FORMAT_BGR_PACKED);
    EXPECT_EQ(tqcv_image_warp_affine(handle_, 1, &request, &in, &packed, 0), TQ_ERR_PARAM);
}

TEST_F(TqcvDrawTest, PerspectiveWarpMapsTheQuadrilateralOntoTheOutput) {
    const cv::Mat bgr = noise(60, 80, 2);
    tq_image in = bgr_planar(bgr);
    int coordinate[8] = {10, 70, 5, 75, 8, 12, 50, 55};  // x of TL, TR, BL, BR, then their y
    tqcv_perspective_request request{coordinate, 1};
    tq_image out = empty(40, 64, FORMAT_BGR_PLANAR);
    ASSERT_EQ(tqcv_image_warp_perspective_with_coordinate(handle_, 1, &request, &in, &out, 1), TQ_SUCCESS);
    // The request's coordinates regrouped as points: TL (10,8), TR (70,12), BL (5,50), BR (75,55),
    // mapped onto the corner pixels of the 64x40 output, whose last column and row are 63 and 39.
    const cv::Point2f from[4] = {{10, 8}, {70, 12}, {5, 50}, {75, 55}};
    const cv::Point2f to[4] = {{0, 0}, {63, 0}, {0, 39}, {63, 39}};
    cv::Mat expected;
    cv::warpPerspective(bgr, expected, cv::getPerspectiveTransform(from, to), cv::Size(64, 40), cv::INTER_LINEAR);
    EXPECT_LE(max_diff(planar(out), expected), 1);  // the matrix is inverted the other way round
    const cv::Mat got = planar(out);
    // The top-left output pixel must be exactly the source pixel under the TL corner, row 8 column
    // 10, even though other pixels may differ by one.
    EXPECT_EQ(got.at<cv::Vec3b>(0, 0), bgr.at<cv::Vec3b>(8, 10));
}

TEST_F(TqcvDrawTest, ShapesAreDrawnOnEveryPlaneInItsValueOfTheColour) {
    // A 16x16 NV12 picture with luma 16 and chroma 128 in every sample; the UV plane holds 8 rows
    // of 16 interleaved bytes, and after conversion it is expected to read as black.
    cv::Mat y(16, 16, CV_8UC1, cv::Scalar(16)), uv(8, 16, CV_8UC1, cv::Scalar(128));
    tq_image nv12 = upload({y, uv}, 16, 16, FORMAT_NV12);
    tqcv_rect rect{4, 4, 8, 6};
    // The colour goes red, green, blue: 255,0,0 comes back with BGR channel 2 near 255 and channel
    // 0 near 0, within 3 for the YUV round trip. Pixel (6,6) lies inside the rectangle from (4,4),
    // and (2,2) outside it.
    ASSERT_EQ(tqcv_image_fill_rectangle(handle_, nv12, 1, &rect, 255, 0, 0), TQ_SUCCESS);
    cv::Mat bgr;
    ASSERT_EQ(cv::tqcv::toMAT(&nv12, bgr, true, cv::tqcv::kTqcvCscToBgr), 0);
    EXPECT_NEAR(bgr.at<cv::Vec3b>(6, 6)[2], 255, 3);  // red inside
    EXPECT_NEAR(bgr.at<cv::Vec3b>(6, 6)[0], 0, 3);
    EXPECT_EQ(bgr.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 0));  // black outside

    const cv::Mat canvas = noise(30, 40, 3);
    tq_image planar_image = bgr_planar(canvas);
    cv::Mat canvas_rgb;
    cv::cvtColor(canvas, canvas_rgb, cv::COLOR_BGR2RGB);
    // The same canvas as packed RGB: reshape(1, 30) gives 30 rows of 120 bytes, uploaded as one
    // plane.
    tq_image packed = upload({canvas_rgb.reshape(1, 30)}, 30, 40, FORMAT_RGB_PACKED);
    cv::Mat expected = canvas.clone();
    // OpenCV's corners are inclusive, so (5,6) to (24,15) is the outline {5,6,20,10}: 5 + 20 - 1 =
    // 24 and 6 + 10 - 1 = 15. Scalar(30,20,10) is BGR, matching the red, green, blue values 10,
    // 20, 30 given to tqcv.
    cv::rectangle(expected, cv::Point(5, 6), cv::Point(24, 15), cv::Scalar(30, 20, 10), 2);
    cv::line(expected, cv::Point(1, 1), cv::Point(38, 28), cv::Scalar(30, 20, 10), 3);
    tqcv_rect outline{5, 6, 20, 10};
    tqcv_point start{1, 1}, end{38, 28};
    // Each image gets the rectangle and then the line, the order of the expected picture, since
    // the thick line crosses the outline and the later stroke wins where they overlap.
    for (tq_image image : {planar_image, packed}) {
        ASSERT_EQ(tqcv_image_draw_rectangle(handle_, image, 1, &outline, 2, 10, 20, 30), TQ_SUCCESS);
        ASSERT_EQ(tqcv_image_draw_lines(handle_, image, &start, &end, 1, tqcv_color{10, 20, 30}, 3), TQ_SUCCESS);
    }
    EXPECT_EQ(max_diff(planar(planar_image), expected), 0);
    // Packed RGB holds the same picture with red first.
    cv::Mat rgb;
    cv::cvtColor(expected, rgb, cv::COLOR_BGR2RGB);
    // Reads each row as 40 three-byte pixels, leaving out any padding past them.
    EXPECT_EQ(max_diff(plane(packed, 0, CV_8UC3, 40), rgb), 0);

    cv::Mat text_expected = canvas.clone();
    cv::putText(text_expected, "kova", cv::Point(2, 25), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 255, 0), 1);
    tq_image text_image = bgr_planar(canvas);
    ASSERT_EQ(tqcv_image_put_text(handle_, text_image, "kova", tqcv_point{2, 25}, tqcv_color{0, 255, 0}, 1, 0.6f),
              TQ_SUCCESS);
    EXPECT_EQ(max_diff(planar(text_image), text_expected), 0);
}

// past covers columns 5 to 10 of a 10-pixel-wide image, one column too far, so both rectangle
// calls are refused.
TEST_F(TqcvDrawTest, DrawingRefusesWhatLiesOutsideTheImage) {
    tq_image image = bgr_planar(noise(10, 10, 4));
    const cv::Mat before = planar(image);
    tqcv_rect past{5, 5, 6, 2};
    EXPECT_EQ(tqcv_image_draw_rectangle(handle_, image, 1, &past, 1, 0, 0, 0), TQ_ERR_PARAM);
    EXPECT_EQ(tqcv_image_fill_rectangle(handle_, image, 1, &past, 0, 0, 0), TQ_ERR_PARAM);
    // Only the second line leaves the image, ending at x = 10, yet the whole call is refused and
    // the first line, which fits, is not drawn either.
    tqcv_point starts[2] = {{0, 0}, {1, 1}}, ends[2] = {{9, 9}, {10, 1}};
    EXPECT_EQ(tqcv_image_draw_lines(handle_, image, starts, ends, 2, tqcv_color{}, 1), TQ_ERR_PARAM);
    tqcv_point outside{10, 0};
    EXPECT_EQ(tqcv_image_draw_point(handle_, image, 1, &outside, 3, 0, 0, 0), TQ_ERR_PARAM);
    EXPECT_EQ(max_diff(planar(image), before), 0);  // nothing drawn by a refused call
    // A zero-width rectangle is accepted and draws nothing.
    tqcv_rect nothing{3, 3, 0, 4};
    EXPECT_EQ(tqcv_image_fill_rectangle(handle_, image, 1, &nothing, 0, 0, 0), TQ_SUCCESS);
    EXPECT_EQ(max_diff(planar(image), before), 0);
}

// A point of size 3 is a 3x3 square centred on it: at (5,5) it covers rows and columns 4 to 6, 9
// pixels; at (0,0) the part outside is dropped, leaving rows and columns 0 to 1, 4 pixels, 13 in
// all.
TEST_F(TqcvDrawTest, PointsAreSquaresClippedAtTheEdges) {
    tq_image gray = upload({cv::Mat(8, 8, CV_8UC1, cv::Scalar(0))}, 8, 8, FORMAT_GRAY);
    tqcv_point points[2] = {{0, 0}, {5, 5}};
    ASSERT_EQ(tqcv_image_draw_point(handle_, gray, 2, points, 3, 255, 255, 255), TQ_SUCCESS);
    const cv::Mat got = plane(gray, 0);
    EXPECT_EQ(cv::countNonZero(got), 4 + 9);
    EXPECT_EQ(got.at<uchar>(1, 1), 255);
    EXPECT_EQ(got.at<uchar>(6, 6), 255);
    EXPECT_EQ(got.at<uchar>(2, 2), 0);
}

// The 16x16 region is split into 8x8 cells, each filled with its mean: pixel (12,12) lies in the
// cell at (8,8), whose corners (8,8) and (15,15) are therefore equal, and the rows above the
// region stay untouched.
TEST_F(TqcvDrawTest, MosaicReplacesEachCellByItsMean) {
    const cv::Mat bgr = noise(32, 32, 5);
    tq_image image = bgr_planar(bgr);
    tqcv_rect rect{8, 8, 16, 16};
    ASSERT_EQ(tqcv_image_mosaic(handle_, 1, image, &rect, 0), TQ_SUCCESS);
    const cv::Mat got = planar(image);
    const cv::Scalar mean = cv::mean(bgr(cv::Rect(8, 8, 8, 8)));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.at<cv::Vec3b>(12, 12)[c], mean[c], 1.0);
    EXPECT_EQ(got.at<cv::Vec3b>(8, 8), got.at<cv::Vec3b>(15, 15));
    EXPECT_EQ(max_diff(got(cv::Rect(0, 0, 32, 8)), bgr(cv::Rect(0, 0, 32, 8))), 0);

    // With the last argument 1 the 3x3 region at (9,9) is accepted; a region reaching x = 38 in a
    // 32-wide image is refused.
    tqcv_rect odd{9, 9, 3, 3};  // expanded to the cell 8..15
    ASSERT_EQ(tqcv_image_mosaic(handle_, 1, image, &odd, 1), TQ_SUCCESS);
    tqcv_rect past{30, 0, 8, 8};
    EXPECT_EQ(tqcv_image_mosaic(handle_, 1, image, &past, 0), TQ_ERR_PARAM);
}

// Two encodings of one 16x2 bitmap. Type 0 uses one byte per pixel with pitch 16, and the values 1
// and 7 both paint. Type 1 uses one bit per pixel with pitch 2 bytes, most significant bit first:
// 0x10 sets column 3 of row 0 and 0x01 in the second byte of row 1 sets column 15.
TEST_F(TqcvDrawTest, WatermarkBitmapsPaintTheirSetPixels) {
    const int w = 16, h = 2;
    struct Case {
        int type;
        int pitch;
        std::vector<uint8_t> bits;
    };
    std::vector<uint8_t> bytes(w * h, 0);
    bytes[3] = 1;
    bytes[w + 15] = 7;
    const Case cases[] = {{0, w, bytes}, {1, 2, {0x10, 0x00, 0x00, 0x01}}};  // the same two pixels
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        tq_image gray = upload({cv::Mat(4, 32, CV_8UC1, cv::Scalar(0))}, 4, 32, FORMAT_GRAY);
        tq_mem_desc_t mem = alloc(static_cast<unsigned int>(c.bits.size()));
        ASSERT_EQ(tq_memcpy_s2d(handle_, mem, const_cast<uint8_t*>(c.bits.data())), TQ_SUCCESS);
        // The bitmap is painted twice, at (0,0) and at (16,2), so its two pixels appear at (0,3),
        // (1,15), (2,19) and (3,31) and nowhere else.
        tqcv_rect rects[2] = {{0, 0, w, h}, {16, 2, w, h}};
        ASSERT_EQ(tqcv_image_watermark_repeat_superpose(handle_, gray, mem, 2, c.type, c.pitch, rects,
                                                        tqcv_color{255, 255, 255}),
                  TQ_SUCCESS);
        const cv::Mat got = plane(gray, 0);
        EXPECT_EQ(cv::countNonZero(got), 4);
        EXPECT_EQ(got.at<uchar>(0, 3), 255);
        EXPECT_EQ(got.at<uchar>(1, 15), 255);
        EXPECT_EQ(got.at<uchar>(2, 19), 255);
        EXPECT_EQ(got.at<uchar>(3, 31), 255);
        // Rectangles of different sizes in one call are refused.
        tqcv_rect mixed[2] = {{0, 0, w, h}, {0, 0, w, 1}};
        EXPECT_EQ(tqcv_image_watermark_repeat_superpose(handle_, gray, mem, 2, c.type, c.pitch, mixed, tqcv_color{}),
                  TQ_ERR_PARAM);
        // Four times the pitch makes two rows span 128 bytes for type 0 or 16 for type 1, more
        // than the 32 or 4 bytes in mem.
        EXPECT_EQ(tqcv_image_watermark_repeat_superpose(handle_, gray, mem, 1, c.type, c.pitch * 4, rects,
                                                        tqcv_color{}),
                  TQ_ERR_PARAM);  // the bitmap would reach past its memory
        tq_free_device(handle_, mem);
    }
}

// The overlay's bytes are alpha, blue, green, red: (255,0,0,200) is alpha 255 and red 200, so
// image pixel (1,1) becomes RGB (200,0,0). Overlay pixel (1,1) has alpha 0 and leaves image pixel
// (2,2) at 100, while alpha 128 over black leaves about half of 100, exactly 50, at image pixel
// (1,2).
TEST_F(TqcvDrawTest, OverlaysBlendByTheirAlpha) {
    cv::Mat base(4, 4, CV_8UC3, cv::Scalar(100, 100, 100));
    tq_image image = upload({base.reshape(1, 4)}, 4, 4, FORMAT_RGB_PACKED);
    cv::Mat abgr(2, 2, CV_8UC4, cv::Scalar(255, 0, 0, 200));  // opaque, pure red
    abgr.at<cv::Vec4b>(1, 1) = cv::Vec4b(0, 0, 0, 0);          // transparent
    abgr.at<cv::Vec4b>(0, 1) = cv::Vec4b(128, 0, 0, 0);        // half black
    tq_image overlay = upload({abgr.reshape(1, 2)}, 2, 2, FORMAT_ABGR_PACKED);
    tqcv_rect rect{1, 1, 2, 2};
    ASSERT_EQ(tqcv_image_overlay(handle_, image, 1, &rect, &overlay), TQ_SUCCESS);
    const cv::Mat got = plane(image, 0, CV_8UC3, 4);
    EXPECT_EQ(got.at<cv::Vec3b>(1, 1), cv::Vec3b(200, 0, 0));
    EXPECT_EQ(got.at<cv::Vec3b>(2, 2), cv::Vec3b(100, 100, 100));
    EXPECT_EQ(got.at<cv::Vec3b>(1, 2), cv::Vec3b(50, 50, 50));
    EXPECT_EQ(got.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));
    // A rectangle whose size differs from the 2x2 overlay is refused.
    tqcv_rect wrong{0, 0, 3, 2};
    EXPECT_EQ(tqcv_image_overlay(handle_, image, 1, &wrong, &overlay), TQ_ERR_PARAM);
}

// Loads each build by path; the minimal one must lack tqcv_image_overlay and tqcv_image_draw_point
// while the full one has them, and both export tqcv_image_draw_lines.
TEST(TqcvMinimalLibrary, LacksExactlyTheOptionalFunctions) {
    for (const char* path : {KOVA_TQCV_LIBRARY, KOVA_TQCV_MINIMAL_LIBRARY}) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const bool minimal = std::string(path) == KOVA_TQCV_MINIMAL_LIBRARY;
        for (const char* name : {"tqcv_image_overlay", "tqcv_image_draw_point"}) {
            EXPECT_EQ(dlsym(library, name) == nullptr, minimal) << path << " " << name;
        }
        EXPECT_NE(dlsym(library, "tqcv_image_draw_lines"), nullptr);
        dlclose(library);
    }
}
