/*
 * Builds a bordered text table from a header and rows, then prints it in green. Column widths are
 * worked out only at render time, from the longest cell in each column with the header included.
 * Calling out of order or passing a row of the wrong length prints a red message and throws.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "kova/status.h"

namespace kova::tools {

namespace {

constexpr const char* kRed = "\33[1;31m";
constexpr const char* kGreen = "\33[0;32m";
constexpr const char* kReset = "\33[0m";

// Prints in red and flushes before throwing, so the message is on screen even when the exception
// is caught quietly.
[[noreturn]] void misuse(const std::string& message) {
    std::printf("%s%s\n%s", kRed, message.c_str(), kReset);
    std::fflush(stdout);
    throw std::logic_error(message);
}

// "| ", the text centred with the odd blank on the right, one more blank.
std::string cell(const std::string& text, int width) {
    // With width 5 and text "ab", pad is 3: one blank before, two after. Render sizes every column
    // to at least its longest text, so pad is never negative there.
    const int pad = width - static_cast<int>(text.size());
    return "| " + std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ') + " ";
}

std::string line_of(const std::vector<std::string>& cells, const std::vector<int>& widths) {
    std::string line;
    for (size_t c = 0; c < cells.size(); ++c) line += cell(cells[c], widths[c]);
    return line + "|";
}

std::string rule(const std::vector<int>& widths, char fill) {
    std::string line = "+";
    // Each column gets width plus 2 fill characters, matching the blank on each side of a cell, so
    // the plus signs line up with the bars.
    for (int width : widths) line += std::string(width + 2, fill) + "+";
    return line;
}

}  // namespace

void Table::setHead(const std::vector<std::string>& cells) {
    if (!body_.empty()) misuse("Table not empty, can't set header");
    // Appends instead of replacing, so two calls before any rows give one longer header.
    head_.insert(head_.end(), cells.begin(), cells.end());
    num_col = static_cast<int>(head_.size());
}

void Table::setBody(const std::vector<std::vector<std::string>>& rows) {
    // Every row is checked before any is added, so a rejected call leaves the body unchanged.
    for (const auto& row : rows) {
        if (row.size() != head_.size()) misuse("Length of row not the same as header");
    }
    body_.insert(body_.end(), rows.begin(), rows.end());
    num_row = static_cast<int>(body_.size());
}

std::string Table::render() {
    if (head_.empty() || body_.empty()) {
        char message[96];
        std::snprintf(message, sizeof(message), "Missing data, num_col %d, num_row %d\n", num_col, num_row);
        std::printf("%s%s%s", kRed, message, kReset);
        std::fflush(stdout);
        throw KovaEngineError(message);
    }
    widths_.assign(head_.size(), 0);
    for (size_t c = 0; c < head_.size(); ++c) {
        widths_[c] = static_cast<int>(head_[c].size());
        for (const auto& row : body_) widths_[c] = std::max(widths_[c], static_cast<int>(row[c].size()));
    }
    head_line_ = line_of(head_, widths_);
    row_lines_.clear();
    for (const auto& row : body_) row_lines_.push_back(line_of(row, widths_));

    const std::string plain = rule(widths_, '-');
    std::string text = plain + "\n" + head_line_ + "\n" + rule(widths_, '=') + "\n";
    for (const auto& row : row_lines_) text += row + "\n" + plain + "\n";
    return text;
}

void Table::print() {
    const std::string text = render();
    std::printf("%s%s%s", kGreen, text.c_str(), kReset);
    std::fflush(stdout);
}

}  // namespace kova::tools
