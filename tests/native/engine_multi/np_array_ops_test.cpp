/*
 * Tests the numpy helpers that split an array by rows into copies, join arrays along their first
 * dimension, and count an array's elements as an int. Split refusals carry status 3007; join and
 * length refusals carry status 3006. Split followed by join gives back the source.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_multi/multi_engine_cc.h"
#include "engine_multi/multi_fixture.h"
#include "kova/multi_engine.h"
#include "kova/status.h"

namespace kova {
namespace {

using testing::np_array;
using testing::np_equal;
using testing::thrown_message;
namespace py = pybind11;

// Pieces are copies of consecutive rows, read in logical order even from a strided view.
TEST(SplitNpArray, CopiesEqualRunsOfRowsInOrder) {
    // transpose(2, 1, 0) gives a 4×3×2 strided view; splitting it into 2 pieces gives two 2×3×2
    // pieces.
    py::array_t<float> source = np_array("np.arange(24, dtype=np.float32).reshape(2, 3, 4).transpose(2, 1, 0)");
    std::vector<py::array_t<float>> pieces = split_np_array(source, 2);
    ASSERT_EQ(pieces.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Each piece must equal source rows 2i to 2i+2 read in logical order, whatever the
        // strides.
        py::object rows = source[py::slice(2 * i, 2 * i + 2, 1)];
        EXPECT_TRUE(np_equal(pieces[i], rows)) << i;
        EXPECT_EQ(pieces[i].shape(0), 2);
    }
    source.mutable_at(0, 0, 0) = 99.0f;
    // source[0,0,0] was 0, and writing 99 there after the split leaves piece 0 unchanged, so the
    // pieces hold their own data.
    EXPECT_EQ(pieces[0].at(0, 0, 0), 0.0f);
    // Zero rows split into zero pieces gives an empty list, while 6 rows with 0 pieces is refused
    // below.
    EXPECT_TRUE(split_np_array(np_array("np.zeros((0, 3), np.float32)"), 0).empty());
}

TEST(SplitNpArray, RefusesRowsThatDoNotDivide) {
    struct Case {
        const char* array;
        int n;
    } cases[] = {{"np.zeros((5, 2), np.float32)", 2},
                 {"np.zeros((6, 2), np.float32)", 0},   // zero pieces would drop every row
                 {"np.zeros((6, 2), np.float32)", -3},  // so would a negative count
                 {"np.float32(1.0)", 1}};
    // Each case is refused: 5 rows do not divide by 2, 0 and -3 pieces would drop rows, and a 0-d
    // scalar has no rows to split.
    for (const auto& c : cases) {
        py::array_t<float> array = np_array(c.array);
        EXPECT_EQ(thrown_message<KovaEngineError>([&] { split_np_array(array, c.n); }),
                  "Batch Size not support! (status 3007)")
            << c.array << " / " << c.n;
    }
}

TEST(MerageNpArray, JoinsAlongTheFirstDimensionInListOrder) {
    // The middle part is a transposed 2×3 view, so the join must read it in logical order; the
    // result is 6×3.
    std::vector<py::array_t<float>> parts = {np_array("np.arange(6, dtype=np.float32).reshape(2, 3)"),
                                             np_array("np.arange(6, 12, dtype=np.float32).reshape(3, 2).T"),
                                             np_array("np.full((2, 3), -1, np.float32)")};
    py::array_t<float> joined = merage_np_array(parts);
    EXPECT_TRUE(np_equal(joined, np_array("np.concatenate([np.arange(6).reshape(2, 3), "
                                          "np.arange(6, 12).reshape(3, 2).T, np.full((2, 3), -1)])")));
    py::array_t<float> source = np_array("np.arange(30, dtype=np.float32).reshape(6, 5)");
    // Splitting a 6×5 array into 3 pieces and joining them gives the same values back.
    EXPECT_TRUE(np_equal(merage_np_array(split_np_array(source, 3)), source));
}

TEST(MerageNpArray, RefusesListsItCannotJoin) {
    struct Case {
        std::vector<const char*> arrays;
        const char* message;
    } cases[] = {
        {{}, "Input np.array list must not empty!"},
        {{"np.float32(1.0)", "np.float32(2.0)"}, "Error shape!"},
        {{"np.zeros((2, 3), np.float32)", "np.zeros((2, 3, 1), np.float32)"}, "Input np.array list must has same dims!"},
        {{"np.zeros((2, 3), np.float32)", "np.zeros((2, 4), np.float32)"}, "Input np.array list must has same shape!"},
        {{"np.zeros((2, 3), np.float32)", "np.zeros((1, 3), np.float32)"}, "Input np.array list must has same shape!"},
    };
    // Refused in order: an empty list, 0-d scalars, mixed dimension counts, differing trailing
    // sizes, and differing first sizes. So every part must share the whole shape, including its
    // row count.
    for (const auto& c : cases) {
        std::vector<py::array_t<float>> arrays;
        for (const char* a : c.arrays) arrays.push_back(np_array(a));
        EXPECT_EQ(thrown_message<KovaEngineError>([&] { merage_np_array(arrays); }),
                  std::string(c.message) + " (status 3006)");
    }
}

TEST(GetNparrayLength, CountsElementsAndRefusesCountsBeyondInt) {
    // 2·3·4 = 24; a 0-d scalar counts 1; a zero-size array counts 0.
    EXPECT_EQ(MultiEngine::MultiEngine_CC::get_nparray_length(np_array("np.zeros((2, 3, 4), np.float32)")), 24);
    EXPECT_EQ(MultiEngine::MultiEngine_CC::get_nparray_length(np_array("np.float32(5.0)")), 1);
    EXPECT_EQ(MultiEngine::MultiEngine_CC::get_nparray_length(np_array("np.zeros((0, 7), np.float32)")), 0);
    // 2^32 elements without memory behind them
    py::array huge = testing::np_eval("np.broadcast_to(np.float32(0), (65536, 65536))");
    EXPECT_EQ(thrown_message<KovaEngineError>([&] { MultiEngine::MultiEngine_CC::get_nparray_length(huge); }),
              "Array length 4294967296 does not fit an int! (status 3006)");
}

}  // namespace
}  // namespace kova
