#pragma once

#include <vector>

namespace kova::detail {

// Letterbox placement [stx, sty, w, h] of an in_width x in_height picture scaled into
// out_width x out_height with its aspect kept; centred when align is 1, else top-left.
std::vector<int> CalcPaddingAtrr(int in_width, int in_height, int out_width, int out_height, int align);

}  // namespace kova::detail
