/*
 * Checks the text table renderer: cells are centred in bordered columns under a head row, and
 * misuse raises exceptions instead of ending the process.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kova/status.h"
#include "tools/table.h"

using kova::tools::Table;

// Each column is as wide as its widest cell: "a" in the three-wide column of "ccc" gets one blank
// each side, while "d" in the two-wide column of "bb" leaves its spare blank on the right.
TEST(ToolTable, CentresCellsWithTheOddBlankOnTheRight) {
    Table table;
    table.setHead({"a", "bb"});
    table.setBody({{"ccc", "d"}});
    EXPECT_EQ(table.render(),
              "+-----+----+\n"
              "|  a  | bb |\n"
              "+=====+====+\n"
              "| ccc | d  |\n"
              "+-----+----+\n");
}

// A head with no body cannot render, and a body row or a later head whose cell count differs from
// what is already set is refused.
TEST(ToolTable, MisuseThrowsInsteadOfEndingTheProcess) {
    Table empty;
    empty.setHead({"a"});
    EXPECT_THROW(empty.render(), kova::KovaEngineError);

    Table table;
    table.setHead({"a", "b"});
    EXPECT_THROW(table.setBody({{"only one"}}), std::logic_error);
    table.setBody({{"1", "2"}});
    EXPECT_THROW(table.setHead({"c"}), std::logic_error);
}
