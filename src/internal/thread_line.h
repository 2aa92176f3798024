#pragma once

#include <string>

namespace kova::detail {

// "# File[file:line], Thread[id], message" and a line end, the id as the standard library
// prints the calling thread's id.
std::string thread_line(const std::string& file, int line, const std::string& message);

// Writes the text to standard output in one write and flushes it, so lines of other
// writers never land inside it.
void write_stdout(const std::string& text);

}  // namespace kova::detail
