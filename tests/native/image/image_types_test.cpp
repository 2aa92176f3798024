/*
 * Tests enum-to-name lookups and the type conversions between tensor dtypes, image data formats
 * and OpenCV depths, using a table-driven parameterised test. It also tests PaddingAtrr's default
 * values, its setters and its copy constructor.
 */
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "cvwrapper/image_types.h"
#include "cvwrapper/padding_atrr.h"
#include "kova/status.h"

namespace kova {
namespace {

TEST(ImageTypeNames, FormatNames) {
    EXPECT_STREQ(tq_image_format_desc(FORMAT_YUV420P), "FORMAT_YUV420P");
    EXPECT_STREQ(tq_image_format_desc(FORMAT_BGR_PLANAR), "FORMAT_BGR_PLANAR");
    EXPECT_STREQ(tq_image_format_desc(FORMAT_COMPRESSED), "FORMAT_COMPRESSED");
    // 16, 17, 18 and -1 are outside the named formats and get the fallback name.
    for (int v : {16, 17, 18, -1})
        EXPECT_STREQ(tq_image_format_desc(static_cast<tq_image_format_ext>(v)), "unknown tq_image_format");
}

TEST(ImageTypeNames, DataTypeNames) {
    EXPECT_STREQ(tq_image_dtype_desc(DATA_TYPE_EXT_1N_BYTE_SIGNED), "DATA_TYPE_EXT_1N_BYTE_SIGNED");
    EXPECT_STREQ(tq_image_dtype_desc(DATA_TYPE_EXT_4N_BYTE), "DATA_TYPE_EXT_4N_BYTE");
    // 5 is not a named data type, so it gets the fallback name.
    EXPECT_STREQ(tq_image_dtype_desc(static_cast<tq_image_data_format_ext>(5)), "unknown tq_image dtype");
}

struct TensorTypeRow {
    tq_data_type_e tensor;
    // The image field holds an image data format value, or -1 when the conversion is refused.
    int image;  // -1: refused
    int depth;  // -1: refused
};

class TensorTypeConversion : public ::testing::TestWithParam<TensorTypeRow> {};

TEST_P(TensorTypeConversion, FollowsTheTable) {
    const TensorTypeRow row = GetParam();
    if (row.image < 0) {
        // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
        // exception type.
        EXPECT_THROW(
            try { get_tq_image_data_format_kova(row.tensor); } catch (const KovaTQImageError& e) {
                EXPECT_STREQ(e.what(), "not supported");
                throw;
            },
            KovaTQImageError);
    } else {
        EXPECT_EQ(get_tq_image_data_format_kova(row.tensor), row.image);
        // Accepted types must convert back to the same tensor type.
        EXPECT_EQ(get_tq_data_type_kova(static_cast<tq_image_data_format_ext>(row.image)), row.tensor);
    }
    if (row.depth < 0)
        EXPECT_THROW(get_cv_depth(row.tensor), KovaTQImageError);
    else
        EXPECT_EQ(get_cv_depth(row.tensor), row.depth);
}

// Float32, int8 and uint8 have both an image format and a depth; int16, uint16 and int32 have only
// a depth; float16, uint32 and bfloat16 have neither.
INSTANTIATE_TEST_SUITE_P(AllTensorTypes, TensorTypeConversion,
                         ::testing::Values(TensorTypeRow{TQ_FLOAT32, DATA_TYPE_EXT_FLOAT32, CV_32F},
                                           TensorTypeRow{TQ_FLOAT16, -1, -1},
                                           TensorTypeRow{TQ_INT8, DATA_TYPE_EXT_1N_BYTE_SIGNED, CV_8S},
                                           TensorTypeRow{TQ_UINT8, DATA_TYPE_EXT_1N_BYTE, CV_8U},
                                           TensorTypeRow{TQ_INT16, -1, CV_16S},
                                           TensorTypeRow{TQ_UINT16, -1, CV_16U},
                                           TensorTypeRow{TQ_INT32, -1, CV_32S},
                                           TensorTypeRow{TQ_UINT32, -1, -1},
                                           TensorTypeRow{TQ_BFLOAT16, -1, -1}));

TEST(ImageTypeConversion, FourByteImageTypesHaveNoTensorType) {
    // Four-byte image types have no tensor type in the reverse direction.
    EXPECT_THROW(get_tq_data_type_kova(DATA_TYPE_EXT_4N_BYTE), KovaTQImageError);
    EXPECT_THROW(get_tq_data_type_kova(DATA_TYPE_EXT_4N_BYTE_SIGNED), KovaTQImageError);
}

TEST(PaddingAtrr, DefaultIsZero) {
    PaddingAtrr pad;
    // Built with no arguments, every field is expected to be zero.
    EXPECT_EQ(pad.stx + pad.sty + pad.w + pad.h + pad.r + pad.g + pad.b, 0u);
}

TEST(PaddingAtrr, ColourSettersKeepTheLowByte) {
    PaddingAtrr pad(1, 2, 640, 480, 10, 20, 30);
    // The colour setters keep the low byte: 300 gives 300 − 256 = 44, 256 gives 0, and 255 stays
    // 255.
    pad.set_r(300);
    pad.set_g(255);
    pad.set_b(256);
    pad.set_w(70000);
    const PaddingAtrr copy(pad);
    EXPECT_EQ(copy.stx, 1u);
    EXPECT_EQ(copy.sty, 2u);
    // Width is not cut down: 70000 survives the setter and the copy.
    EXPECT_EQ(copy.w, 70000u);
    EXPECT_EQ(copy.h, 480u);
    EXPECT_EQ(copy.r, 44);
    EXPECT_EQ(copy.g, 255);
    EXPECT_EQ(copy.b, 0);
}

}  // namespace
}  // namespace kova
