/*
 * Tests the kova status table and the exceptions built from it. The code category behaves as
 * integer division by 1000 truncated toward zero. check_return_status is expected to throw a
 * category-specific exception or KovaUnknownError with the code in its message. MemoryError must
 * derive from std::logic_error and not from KovaBaseError.
 */
#include <gtest/gtest.h>

#include "kova/status.h"

namespace {

TEST(Status, TableHasSeventyTwoCodesByCategory) {
    int per_category[8] = {};
    for (const auto& [code, message] : kova::MAP_RET_DESC) {
        ASSERT_FALSE(message.empty());
        // The category is used as an index into per_category, so every code in the table must map
        // to 0..7.
        ++per_category[kova::kova_status_to_exception_type(code)];
    }
    EXPECT_EQ(kova::MAP_RET_DESC.size(), 72u);
    // The counts sum to 72, the table size; category 0 holds no code.
    const int expected[8] = {0, 9, 11, 12, 14, 15, 10, 1};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(per_category[c], expected[c]) << "category " << c;
}

TEST(Status, CategoryTruncatesTowardZero) {
    EXPECT_EQ(kova::kova_status_to_exception_type(-1), 0);
    EXPECT_EQ(kova::kova_status_to_exception_type(-1000), -1);
    EXPECT_EQ(kova::kova_status_to_exception_type(-1999), -1);
    EXPECT_EQ(kova::kova_status_to_exception_type(999), 0);
}

TEST(Status, CheckReturnStatusThrowsByCategory) {
    EXPECT_NO_THROW(kova::check_return_status(0));
    try {
        kova::check_return_status(4009);
        FAIL();
    } catch (const kova::KovaBaseError& e) {
        EXPECT_NE(dynamic_cast<const kova::KovaTQImageError*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "TQImage related error!");
    }
    EXPECT_THROW(kova::check_return_status(1010), kova::KovaDeviceError);
    EXPECT_THROW(kova::check_return_status(7001), std::runtime_error);
    // 999 maps to category 0, -1001 to -1, 10000 to 10 and 1 to 0. All of them must give the
    // generic error, including 1, which is nonzero but in category 0.
    for (int code : {999, -1001, 10000, 1}) {
        try {
            kova::check_return_status(code);
            FAIL() << code;
        } catch (const kova::KovaUnknownError& e) {
            EXPECT_EQ(std::string(e.what()), "Error occurred with status code " + std::to_string(code));
        }
    }
}

TEST(Status, LogicErrorsAreNotRuntimeErrors) {
    bool caught_as_logic = false;
    try {
        try {
            // The inner handler must not catch this; the exception reaches the outer logic_error
            // handler.
            throw kova::MemoryError("x");
        } catch (const kova::KovaBaseError&) {
            FAIL();
        }
    } catch (const std::logic_error&) {
        caught_as_logic = true;
    }
    EXPECT_TRUE(caught_as_logic);
}

}  // namespace
