#pragma once

#include <tq/tqcv.h>

namespace kova {

// One info line describing `img`, after the caller's prefix.
void print_image(const tq_image& img, const char* prefix);

}  // namespace kova
