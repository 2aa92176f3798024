#include "zodezud/map_back.h"

namespace kova::detail {

namespace {

// Both corners stay inside the picture, so a box found in the letterbox padding cannot come back
// with its near corner past its far one. NaN becomes 0 on the near side and size - 1 on the far side.
float clip_low(float v, int size) {
    const float last = static_cast<float>(size - 1);
    return v > 0.0f ? (v < last ? v : last) : 0.0f;
}
float clip_high(float v, int size) {
    return v < static_cast<float>(size) ? (v > 0.0f ? v : 0.0f) : static_cast<float>(size - 1);
}

}  // namespace

DeteObjRect with_corners(const DeteObjRect& r, float x1, float y1, float x2, float y2) {
    DeteObjRect m;
    m.class_id = r.class_id;
    m.score = r.score;
    m.x1 = x1;
    m.y1 = y1;
    m.x2 = x2;
    m.y2 = y2;
    m.width = x2 - x1;
    m.height = y2 - y1;
    return m;
}

DeteObjRect map_back_corners(const DeteObjRect& r, const Letterbox& lb) {
    const float rw = static_cast<float>(lb.ost_w) / static_cast<float>(lb.resized_w);
    const float rh = static_cast<float>(lb.ost_h) / static_cast<float>(lb.resized_h);
    const float sx = static_cast<float>(lb.start_x);
    const float sy = static_cast<float>(lb.start_y);
    return with_corners(r, clip_low((r.x1 - sx) * rw, lb.ost_w), clip_low((r.y1 - sy) * rh, lb.ost_h),
                        clip_high((r.x2 - sx) * rw, lb.ost_w), clip_high((r.y2 - sy) * rh, lb.ost_h));
}

DeteObjRect map_back_sized(const DeteObjRect& r, const Letterbox& lb) {
    const float rw = static_cast<float>(lb.ost_w) / static_cast<float>(lb.resized_w);
    const float rh = static_cast<float>(lb.ost_h) / static_cast<float>(lb.resized_h);
    const float x1 = (r.x1 - static_cast<float>(lb.start_x)) * rw;
    const float y1 = (r.y1 - static_cast<float>(lb.start_y)) * rh;
    return with_corners(r, clip_low(x1, lb.ost_w), clip_low(y1, lb.ost_h), clip_high(x1 + rw * r.width, lb.ost_w),
                        clip_high(y1 + rh * r.height, lb.ost_h));
}

}  // namespace kova::detail
