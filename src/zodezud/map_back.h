#pragma once

#include "kova/detection.h"
#include "zodezud/sync_post_common.h"

namespace kova {
struct YoloV8Box;
}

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

// The step from network input pixels back to original pixels: v' = (v - pad) * factor, or
// (v - pad) / factor for the synchronous classes, which keep their network-per-original ratio.
struct BackScale {
    float pad_x;
    float pad_y;
    float factor_x;
    float factor_y;
    bool divide;
    int ost_w;
    int ost_h;

    float x(float v) const { return scaled(v - pad_x, factor_x); }
    float y(float v) const { return scaled(v - pad_y, factor_y); }
    float w(float v) const { return scaled(v, factor_x); }
    float h(float v) const { return scaled(v, factor_y); }

private:
    float scaled(float v, float f) const { return divide ? v / f : v * f; }
};

BackScale back_scale(const Letterbox& lb);
BackScale back_scale(const Scaling& sc, int ost_w, int ost_h);

// How the corners come back and where they are clipped.
enum class MapBackForm {
    corners,     // each corner mapped; clipped to [0, size - 1]
    sized,       // far edges = mapped near edge + scaled size, clipped as `corners` (never shifted);
                 // width and height stay the scaled size
    outer_clip,  // each corner mapped; near edges raised to 0, far edges lowered to size
    centred,     // centre and size mapped; every edge clipped to [0, size]
};

// Moves all four corners by `delta` (adds or removes a class offset).
template <typename Box>
void shift_box(Box& b, float delta) {
    b.x1 += delta;
    b.y1 += delta;
    b.x2 += delta;
    b.y2 += delta;
}

// r's class and score with the given corners; width and height follow from them.
DeteObjRect with_corners(const DeteObjRect& r, float x1, float y1, float x2, float y2);

// The box in original pixels, after removing the class offset `offset` it carried through NMS.
DeteObjRect map_back(DeteObjRect r, const BackScale& s, MapBackForm form, float offset = 0.0f);
void map_back(YoloV8Box& b, const BackScale& s, MapBackForm form, float offset = 0.0f);

}  // namespace kova::detail
