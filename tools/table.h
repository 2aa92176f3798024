#pragma once

#include <string>
#include <vector>

namespace kova::tools {

// A bordered console table: header once, then rows, then one print to standard output.
class Table {
public:
    // Throws std::logic_error once rows exist.
    void setHead(const std::vector<std::string>& cells);
    // Throws std::logic_error for a row whose cell count differs from the header's.
    void setBody(const std::vector<std::vector<std::string>>& rows);
    // Throws KovaEngineError without header or rows.
    void print();
    // The table text without colour sequences.
    std::string render();

private:
    std::vector<std::string> head_;
    std::vector<std::vector<std::string>> body_;
    int num_row = 0;
    int num_col = 0;
    std::string head_line_;
    std::vector<int> widths_;
    std::vector<std::string> row_lines_;
};

}  // namespace kova::tools
