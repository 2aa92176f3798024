/*
 * Tests base64_dec and base64_enc through a kova::Handle on device 0. A null output buffer turns
 * decoding into a size query that returns -1 and stores the largest decoded size. A real decode
 * stores the exact length. Null input or length pointers return -1 and leave every output
 * unchanged, and encoding resizes its string to the padded length.
 */
#include <gtest/gtest.h>

#include <string>

#include "kova/base64.h"
#include "kova/handle.h"
#include "platform/emu_fixture.h"

namespace {

class KovaBase64Test : public EmuTest {
protected:
    kova::Handle handle{0};
};

TEST_F(KovaBase64Test, SizeQueryStoresTheLargestDecodedSize) {
    // (text length, largest decoded size): whole groups of four characters give three bytes each.
    for (auto [len, largest] : {std::pair<uint32_t, uint32_t>{10, 6}, {12, 9}, {4, 3}, {3, 0}, {0, 0}}) {
        uint32_t length = 12345;
        // Even though it returns -1, the size query still overwrites the 12345 sentinel.
        EXPECT_EQ(kova::base64_dec(handle, "YWJjZGVmZ2hp", len, nullptr, &length), -1) << len;
        EXPECT_EQ(length, largest) << len;
    }
}

TEST_F(KovaBase64Test, DecodeStoresTheDecodedLength) {
    unsigned char out[9] = {};
    uint32_t length = 0;
    // Eight characters allow at most 6 bytes, but the padding makes the stored length 4.
    ASSERT_EQ(kova::base64_dec(handle, "YWJjZA==", 8, out, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "abcd");
}

TEST_F(KovaBase64Test, MissingPointersReturnMinusOneAndTouchNothing) {
    unsigned char out[3] = {7, 7, 7};
    EXPECT_EQ(kova::base64_dec(handle, "YWJj", 4, out, nullptr), -1);
    EXPECT_EQ(out[0], 7);
    uint32_t length = 5;
    EXPECT_EQ(kova::base64_dec(handle, nullptr, 4, out, &length), -1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(length, 5u);
    std::string text = "unchanged";
    EXPECT_EQ(kova::base64_enc(handle, nullptr, 3, text), -1);
    EXPECT_EQ(text, "unchanged");
}

TEST_F(KovaBase64Test, EncoderSizesItsOutputToThePaddedLength) {
    // Each started group of three input bytes gives four characters: 5 bytes gives 2 groups, so 8
    // characters. Replacing "previous" with 0 characters shows the string is overwritten, not
    // appended to.
    for (auto [len, encoded] : {std::pair<uint32_t, size_t>{3, 4}, {4, 8}, {0, 0}, {5, 8}}) {
        std::string out = "previous";
        ASSERT_EQ(kova::base64_enc(handle, "abcde", len, out), 0) << len;
        EXPECT_EQ(out.size(), encoded) << len;
    }
}

}  // namespace
