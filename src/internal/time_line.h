#pragma once

namespace kova::detail {

// Prints "Function[function]-[step] time use: <ms> ms" for the time since `start_us`, whatever
// the print switch says; print_time_use prints it only when the switch is on.
void write_time_line(const char* function, const char* step, double start_us);

}  // namespace kova::detail
