/*
 * Checks that dump_float32_data writes each float with three decimals, ends a line after line_len
 * values, and adds a blank line after each block_lines lines. It also checks that an unwritable
 * path returns without throwing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kova/graph.h"

namespace {

std::string dumped(const float* data, int count, int line_len, int block_lines) {
    const auto path = std::filesystem::temp_directory_path() / "kova_dump_writer_test.dat";
    kova::dump_float32_data(path.c_str(), data, count, line_len, block_lines);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::filesystem::remove(path);
    return text.str();
}

TEST(DumpWriter, LinesAndBlocks) {
    const float values[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(dumped(values, 6, 3, 1), "1.000 2.000 3.000\n\n4.000 5.000 6.000\n\n");
    // A line length of 0 puts all values on one line, each followed by a space, with no newline.
    EXPECT_EQ(dumped(values, 6, 0, 0), "1.000 2.000 3.000 4.000 5.000 6.000 ");
    EXPECT_EQ(dumped(values, 6, 2, 0), "1.000 2.000\n3.000 4.000\n5.000 6.000\n");
    // With two lines per block, the blank line comes only after the second line.
    EXPECT_EQ(dumped(values, 6, 3, 2), "1.000 2.000 3.000\n4.000 5.000 6.000\n\n");
    EXPECT_EQ(dumped(values, 0, 3, 1), "");
}

TEST(DumpWriter, UnwritablePathIsNotFatal) {
    const float value = 1;
    kova::dump_float32_data("/nonexistent-dir/kova.dat", &value, 1, 0, 0);
}

}  // namespace
