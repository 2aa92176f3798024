/*
 * Tests cvmat_to_numpy, which copies an 8-bit single-channel cv::Mat into a numpy array that drops
 * the rows' padding, and print_image's log line. The log line is caught by swapping spdlog's
 * default logger for one that writes to a stream.
 */
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "image/tqimage_cc.h"
#include "kova/status.h"
#include "python_env.h"

namespace py = pybind11;

namespace kova {
namespace {

TEST(CvmatToNumpy, DropsTheRowPaddingOfTheMatrix) {
    // Building numpy arrays needs the GIL.
    py::gil_scoped_acquire gil;
    std::vector<unsigned char> storage(5 * 8, 0xEE);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 7; ++c) storage[r * 8 + c] = static_cast<unsigned char>(r * 7 + c);
    // A 5×7 matrix with 8-byte rows: the eighth byte of each row is padding (0xEE), and cells hold
    // 0..34 in row order.
    cv::Mat padded(5, 7, CV_8UC1, storage.data(), 8);
    auto array = TQImage::TQImage_CC::cvmat_to_numpy(padded);
    ASSERT_EQ(array.ndim(), 2);
    EXPECT_EQ(array.shape(0), 5);
    EXPECT_EQ(array.shape(1), 7);
    // A row stride of 7 with a separate buffer shows the values were copied into a packed array
    // without the padding bytes.
    EXPECT_EQ(array.strides(0), 7);
    EXPECT_NE(static_cast<const void*>(array.data()), static_cast<const void*>(storage.data()));
    for (int i = 0; i < 35; ++i) EXPECT_EQ(array.data()[i], i);
}

TEST(CvmatToNumpy, RefusesOtherMatrixTypes) {
    py::gil_scoped_acquire gil;
    // A float matrix is outside the single 8-bit type that the converter accepts.
    cv::Mat floats(2, 2, CV_32FC1);
    EXPECT_THROW(TQImage::TQImage_CC::cvmat_to_numpy(floats), KovaTQImageError);
}

TEST(PrintImage, DescribesTheDescriptorAfterThePrefix) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    auto previous = spdlog::default_logger();
    // With the sink pattern "%v", only the message text is written; the previous logger is
    // restored before the check.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("print_image_test", sink));
    tq_image img{};
    img.image_format = FORMAT_BGR_PLANAR;
    img.data_type = DATA_TYPE_EXT_1N_BYTE;
    print_image(img, "input");
    spdlog::set_default_logger(previous);
    // The descriptor was zero-initialised, so width and height print as 0.
    EXPECT_EQ(out.str(), "input tqimage w=0,h=0, format=FORMAT_BGR_PLANAR, dtype=DATA_TYPE_EXT_1N_BYTE\n");
}

}  // namespace
}  // namespace kova
