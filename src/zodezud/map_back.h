#pragma once

#include "kova/detection.h"

namespace kova::detail {

// Where the resized picture lies inside the network input, and the original size.
struct Letterbox {
    int ost_w;
    int ost_h;
    int start_x;
    int start_y;
    int resized_w;
    int resized_h;
};

// r's class and score with the given corners; width and height follow from them.
DeteObjRect with_corners(const DeteObjRect& r, float x1, float y1, float x2, float y2);

// Corners mapped into the original image; left/top clipped at 0, right/bottom at size - 1.
DeteObjRect map_back_corners(const DeteObjRect& r, const Letterbox& lb);

// YOLOX form: the far edges from the unclipped near edge plus the scaled size, then
// clipped like map_back_corners (clipping never shifts the box).
DeteObjRect map_back_sized(const DeteObjRect& r, const Letterbox& lb);

}  // namespace kova::detail
