/*
 * Tests the OpenCV side of the device library. It covers one card handle per device, matrices
 * allocated in device memory and freed with their last reference, wrapping such matrices as images
 * over the same memory, decoding into device memory, and the hardware JPEG decoder's output
 * formats and refusals. jpeg_sampled uses libjpeg to build JPEGs with chosen luma sampling
 * factors, so each planar YUV layout can be produced. The fixture's decode records successful
 * images for destruction after the test. SetUp opens card 0 before the base setup runs.
 */
#include <cstdio>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/tqcv_fixture.h"
#include "tq/tqcv_mat.h"

namespace {

// A baseline JPEG of a BGR picture with the given luma sampling factors (chroma sampled once).
std::vector<uchar> jpeg_sampled(const cv::Mat& bgr, int h_samp, int v_samp) {
    cv::Mat rgb;
    // With JCS_RGB, libjpeg expects rows in red, green, blue order.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer here; its bytes are copied into the vector and then
    // released with free.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = rgb.cols;
    cinfo.image_height = rgb.rows;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Defaults are set first because they reset the per-component sampling that the next lines
    // override; chroma keeps factor 1, so luma 2,1 gives 4:2:2.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    cinfo.comp_info[0].h_samp_factor = h_samp;
    cinfo.comp_info[0].v_samp_factor = v_samp;
    jpeg_start_compress(&cinfo, TRUE);
    // One row is written per call until every row has been consumed.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.ptr<uchar>(static_cast<int>(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uchar> bytes(out, out + size);
    free(out);
    return bytes;
}

}  // namespace

class TqcvDeviceMatTest : public TqcvTest {
protected:
    void SetUp() override {
        ASSERT_NE(cv::tqcv::getCard(0), nullptr);  // opened once per process, before the counts
        TqcvTest::SetUp();
    }

    static std::vector<uchar> jpeg(const cv::Mat& picture) {
        std::vector<uchar> bytes;
        EXPECT_TRUE(cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 95}));
        return bytes;
    }

    static cv::Mat picture(int h, int w) {
        cv::Mat coarse(3, 4, CV_8UC3), bgr;
        // Seed 7 makes the picture the same on every run, and bilinear upscaling of the 3x4 grid
        // gives smooth content with channel values between 40 and 215.
        cv::RNG(7).fill(coarse, cv::RNG::UNIFORM, 40, 216);
        cv::resize(coarse, bgr, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        return bgr;
    }

    // Decodes with the hardware decoder; the descriptor is destroyed after the test.
    tq_status_t decode(std::vector<uchar>& bytes, tq_image* image) {
        void* data = bytes.data();
        size_t size = bytes.size();
        // One bitstream is decoded, and only a successful result is recorded, so failed
        // descriptors are never destroyed.
        const tq_status_t s = tqcv_image_jpeg_dec(handle_, &data, &size, 1, image, 0);
        if (s == TQ_SUCCESS) images_.push_back(*image);
        return s;
    }
};

TEST_F(TqcvDeviceMatTest, CardsAreOneHandlePerDevice) {
    // Repeated lookups return the same handle; out-of-range and absent devices give null.
    EXPECT_EQ(cv::tqcv::getCard(0), cv::tqcv::getCard(0));
    EXPECT_EQ(tq_get_devid(cv::tqcv::getCard(0)), 0);
    EXPECT_EQ(cv::tqcv::getCard(TQEMU_MAX_DEVICES), nullptr);
    EXPECT_EQ(cv::tqcv::getCard(3), nullptr);  // one device visible
}

TEST_F(TqcvDeviceMatTest, MatricesInDeviceMemoryAreFreedWithTheirLastReference) {
    // The baseline is taken first, and the scope's end drops the matrix's last reference,
    // returning the count to it.
    const long long allocations = counters().live_allocations;
    {
        cv::Mat mat;
        ASSERT_TRUE(cv::tqcv::create(mat, 10, 20, CV_8UC3, 0));
        EXPECT_EQ(counters().live_allocations, allocations + 1);
        cv::tqcv::DeviceMemory memory;
        ASSERT_TRUE(cv::tqcv::deviceMemory(mat, &memory));
        EXPECT_EQ(memory.handle, cv::tqcv::getCard(0));
        EXPECT_EQ(memory.offset, 0u);
        // 10 rows of 20 BGR pixels need at least 10*20*3 = 600 bytes.
        EXPECT_GE(memory.size, 600u);
        ASSERT_TRUE(cv::tqcv::deviceMemory(mat(cv::Rect(2, 1, 4, 4)), &memory));
        // The rows step by 20*3 = 60 bytes, so the ROI at x 2, y 1 starts at 1*60 + 2*3 = 66.
        EXPECT_EQ(memory.offset, 60u + 6u);
        cv::Mat host(2, 2, CV_8UC1);
        EXPECT_FALSE(cv::tqcv::deviceMemory(host, &memory));
    }
    EXPECT_EQ(counters().live_allocations, allocations);
    cv::Mat refused;
    // Device 5 is refused, and the matrix stays empty.
    EXPECT_FALSE(cv::tqcv::create(refused, 10, 10, CV_8UC1, 5));
    EXPECT_TRUE(refused.empty());
}

TEST_F(TqcvDeviceMatTest, WrappedMatricesAreImagesOverTheSameMemory) {
    const cv::Mat bgr = picture(24, 30);
    cv::Mat device;
    ASSERT_TRUE(cv::tqcv::create(device, 24, 30, CV_8UC3, 0));
    // The size and type match, so copyTo writes into the existing device allocation.
    bgr.copyTo(device);
    tq_image image{};
    // The wrapped image borrows the matrix memory; it is recorded so its descriptor is destroyed
    // after the test.
    ASSERT_EQ(cv::tqcv::toTQI(device, &image, true), 0);
    images_.push_back(image);
    EXPECT_EQ(image.image_format, FORMAT_BGR_PACKED);
    EXPECT_TRUE(tq_image_is_attached(image));
    tq_image planar_out = empty(24, 30, FORMAT_BGR_PLANAR);
    ASSERT_EQ(tqcv_image_storage_convert(handle_, 1, &image, &planar_out), TQ_SUCCESS);
    cv::Mat back;
    ASSERT_EQ(cv::tqcv::toMAT(&planar_out, back, true, cv::tqcv::kTqcvCscToBgr), 0);
    // A round trip through the planar layout and back must be exact.
    EXPECT_EQ(max_diff(back, bgr), 0);

    device.setTo(cv::Scalar(1, 2, 3));  // the image sees writes through the matrix
    ASSERT_EQ(cv::tqcv::toMAT(&image, back, true, cv::tqcv::kTqcvCscToBgr), 0);
    EXPECT_EQ(back.at<cv::Vec3b>(5, 5), cv::Vec3b(1, 2, 3));

    tq_image untouched{};
    cv::Mat host = bgr.clone();
    // A host matrix and a 16-bit matrix are both refused, and the descriptor is left without
    // private state.
    EXPECT_NE(cv::tqcv::toTQI(host, &untouched, true), 0);
    cv::Mat shorts;
    ASSERT_TRUE(cv::tqcv::create(shorts, 2, 2, CV_16UC1, 0));
    EXPECT_NE(cv::tqcv::toTQI(shorts, &untouched, true), 0);
    EXPECT_EQ(untouched.image_private, nullptr);
}

TEST_F(TqcvDeviceMatTest, DecodingPutsPicturesIntoDeviceMemory) {
    std::vector<uchar> bytes = jpeg(picture(32, 48));
    cv::Mat decoded;
    // The decoded matrix is returned through the out pointer, and it must match OpenCV's own
    // decode exactly.
    cv::tqcv::imdecode(bytes, cv::IMREAD_COLOR, &decoded, 0);
    ASSERT_EQ(decoded.size(), cv::Size(48, 32));
    cv::tqcv::DeviceMemory memory;
    EXPECT_TRUE(cv::tqcv::deviceMemory(decoded, &memory));
    EXPECT_EQ(max_diff(decoded, cv::imdecode(bytes, cv::IMREAD_COLOR)), 0);

    std::vector<uchar> garbage(100, 7);
    // Unreadable bytes and a missing file both give an empty matrix.
    EXPECT_TRUE(cv::tqcv::imdecode(garbage, cv::IMREAD_COLOR, nullptr, 0).empty());
    EXPECT_TRUE(cv::tqcv::imread("/nonexistent/picture.png", cv::IMREAD_UNCHANGED, 0).empty());
    const std::string sample = "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";
    const cv::Mat read = cv::tqcv::imread(sample, cv::IMREAD_UNCHANGED, 0);
    ASSERT_FALSE(read.empty());
    EXPECT_TRUE(cv::tqcv::deviceMemory(read, &memory));
    EXPECT_EQ(max_diff(read, cv::imread(sample, cv::IMREAD_UNCHANGED)), 0);
}

TEST_F(TqcvDeviceMatTest, HardwareJpegDecoderGivesPlanarYuvOrGray) {
    const cv::Mat bgr = picture(32, 48);
    std::vector<uchar> colour = jpeg(bgr);
    tq_image image{};
    ASSERT_EQ(decode(colour, &image), TQ_SUCCESS);
    // OpenCV's default JPEG encoding decodes to 4:2:0 planar output.
    EXPECT_EQ(image.image_format, FORMAT_YUV420P);
    EXPECT_EQ(image.width, 48);
    EXPECT_FALSE(tq_image_is_attached(image));  // its own memory, freed with the descriptor
    cv::Mat back;
    ASSERT_EQ(cv::tqcv::toMAT(&image, back, true, cv::tqcv::kTqcvCscToBgr), 0);
    cv::Mat diff;
    cv::absdiff(back, cv::imdecode(colour, cv::IMREAD_COLOR), diff);
    // The mean absolute difference per channel is used rather than exact equality, since
    // upsampling and colour conversion may differ from OpenCV's decoder.
    EXPECT_LT(cv::mean(diff.reshape(1))[0], 2.0);

    const struct {
        int h, v;
        tq_image_format_ext format;
    } samplings[] = {{2, 2, FORMAT_YUV420P}, {2, 1, FORMAT_YUV422P}, {1, 1, FORMAT_YUV444P}};
    for (const auto& s : samplings) {
        SCOPED_TRACE(s.format);
        std::vector<uchar> bytes = jpeg_sampled(bgr, s.h, s.v);
        tq_image sampled{};
        ASSERT_EQ(decode(bytes, &sampled), TQ_SUCCESS);
        EXPECT_EQ(sampled.image_format, s.format);
        ASSERT_EQ(cv::tqcv::toMAT(&sampled, back, true, cv::tqcv::kTqcvCscToBgr), 0);
        cv::absdiff(back, cv::imdecode(bytes, cv::IMREAD_COLOR), diff);
        EXPECT_LT(cv::mean(diff.reshape(1))[0], 2.0);
    }
    std::vector<uchar> vertical = jpeg_sampled(bgr, 1, 2);  // 4:4:0 has no planar layout here
    tq_image refused{};
    EXPECT_EQ(decode(vertical, &refused), TQ_ERR_NOT_SUPPORTED);

    cv::Mat gray_picture;
    cv::cvtColor(bgr, gray_picture, cv::COLOR_BGR2GRAY);
    std::vector<uchar> gray = jpeg(gray_picture);
    tq_image gray_image{};
    ASSERT_EQ(decode(gray, &gray_image), TQ_SUCCESS);
    EXPECT_EQ(gray_image.image_format, FORMAT_GRAY);
    // A grayscale JPEG gives a single plane that must match exactly.
    EXPECT_EQ(max_diff(plane(gray_image, 0), cv::imdecode(gray, cv::IMREAD_GRAYSCALE)), 0);
}

TEST_F(TqcvDeviceMatTest, HardwareJpegDecoderRefusesWhatItCannotDecode) {
    // An odd height, random bytes and a PNG are each refused, with the descriptor left empty.
    std::vector<uchar> odd = jpeg(picture(33, 48));
    std::vector<uchar> garbage(64, 1);
    std::vector<uchar> png;
    cv::imencode(".png", picture(8, 8), png);
    for (auto* bytes : {&odd, &garbage, &png}) {
        tq_image image{};
        EXPECT_NE(decode(*bytes, &image), TQ_SUCCESS);
        EXPECT_EQ(image.image_private, nullptr);
    }
    std::vector<uchar> good = jpeg(picture(8, 8));
    tq_image created = empty(8, 8, FORMAT_GRAY);
    // A descriptor that has already been created is refused with a parameter error, and so is a
    // fresh one when the last argument is 1.
    EXPECT_EQ(decode(good, &created), TQ_ERR_PARAM);
    void* data = good.data();
    size_t size = good.size();
    tq_image image{};
    EXPECT_EQ(tqcv_image_jpeg_dec(handle_, &data, &size, 1, &image, 1), TQ_ERR_PARAM);
}
