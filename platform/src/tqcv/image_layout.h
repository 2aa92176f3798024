#pragma once

#include "tq/tqcv.h"

namespace tqcv_emu {

// Geometry of one image format: planes, their rows and the bytes of one row's pixels.
struct ImageLayout {
    int planes = 0;
    long long rows[TQ_IMAGE_MAX_PLANES] = {};
    long long row_bytes[TQ_IMAGE_MAX_PLANES] = {};  // the compact (default) stride of each plane
};

// Element size of a data type in bytes, 0 for an unknown type.
int element_size(int data_type);

// The layout of a format, false for an unknown format or data type, a size below 1, or a plane whose
// compact size exceeds what the device holds (INT_MAX bytes).
bool image_layout(int format, int data_type, int width, int height, ImageLayout* layout);

}  // namespace tqcv_emu
