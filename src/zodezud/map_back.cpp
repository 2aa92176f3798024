/*
 * Maps detection boxes from network-input pixels back to the original picture. back_scale builds a
 * BackScale from a Letterbox, whose factor is multiplied, or from a Scaling, whose ratio is
 * divided. map_back first removes the class offset, then mapped converts and clips the corners
 * according to the MapBackForm, and with_corners rebuilds the record with width and height taken
 * from the clipped corners.
 */
#include "zodezud/map_back.h"

#include <algorithm>

#include "kova/yolov8_seg_post.h"

namespace kova::detail {

namespace {

// Both corners stay inside the picture, so a box found in the letterbox padding cannot come back
// with its near corner past its far one. NaN becomes 0 on the near side and size - 1 on the far side.
float clip_low(float v, int size) {
    const float last = static_cast<float>(size - 1);
    // For size 640: 700 becomes 639, -3 becomes 0, and 639.5 also becomes 639.
    return v > 0.0f ? (v < last ? v : last) : 0.0f;
}
float clip_high(float v, int size) {
    // Values in [0, size) are kept as they are, so 639.5 stays 639.5 for size 640, while 640 or
    // more becomes size - 1.
    return v < static_cast<float>(size) ? (v > 0.0f ? v : 0.0f) : static_cast<float>(size - 1);
}
// The bounds are [0, size], not size - 1. NaN also ends at 0, because std::max keeps its first
// argument when the comparison fails.
float clip_inside(float v, int size) { return std::max(0.0f, std::min(v, static_cast<float>(size))); }

struct Corners {
    float x1, y1, x2, y2;
};

Corners mapped(float x1, float y1, float x2, float y2, float width, float height, const BackScale& s,
               MapBackForm form) {
    switch (form) {
    case MapBackForm::corners:
        return {clip_low(s.x(x1), s.ost_w), clip_low(s.y(y1), s.ost_h), clip_high(s.x(x2), s.ost_w),
                clip_high(s.y(y2), s.ost_h)};
    // x2 and y2 are not used here: the far edges come from the mapped near edge plus the scaled
    // width and height.
    case MapBackForm::sized: {
        const float nx = s.x(x1);
        const float ny = s.y(y1);
        return {clip_low(nx, s.ost_w), clip_low(ny, s.ost_h), clip_high(nx + s.w(width), s.ost_w),
                clip_high(ny + s.h(height), s.ost_h)};
    }
    case MapBackForm::outer_clip:
        // Each corner is clipped on one side only, so a near edge may still lie beyond size and a
        // far edge below 0.
        return {std::max(0.0f, s.x(x1)), std::max(0.0f, s.y(y1)), std::min(static_cast<float>(s.ost_w), s.x(x2)),
                std::min(static_cast<float>(s.ost_h), s.y(y2))};
    case MapBackForm::centred:
    // Any value not listed above also takes this path.
    default: {
        // For pad 0 and factor 2, x1 = 10 and x2 = 30 give cx = 40 and w = 40, so the edges are 20
        // and 60, as corner mapping would give; the two forms differ only in clipping.
        const float cx = s.x((x1 + x2) * 0.5f);
        const float w = s.w(x2 - x1);
        const float cy = s.y((y1 + y2) * 0.5f);
        const float h = s.h(y2 - y1);
        return {clip_inside(cx - 0.5f * w, s.ost_w), clip_inside(cy - 0.5f * h, s.ost_h),
                clip_inside(cx + 0.5f * w, s.ost_w), clip_inside(cy + 0.5f * h, s.ost_h)};
    }
    }
}

}  // namespace

BackScale back_scale(const Letterbox& lb) {
    // Multiplies by original / resized: ost_w 1920 and resized_w 640 give a factor of 3, so x =
    // 100 with start_x 0 becomes 300.
    return {static_cast<float>(lb.start_x),
            static_cast<float>(lb.start_y),
            static_cast<float>(lb.ost_w) / static_cast<float>(lb.resized_w),
            static_cast<float>(lb.ost_h) / static_cast<float>(lb.resized_h),
            false,
            lb.ost_w,
            lb.ost_h};
}

BackScale back_scale(const Scaling& sc, int ost_w, int ost_h) {
    // The ratio is network per original, so it is divided: ratio 0.5 with pad 0 turns x = 100 into
    // 200.
    return {static_cast<float>(sc.pad_x), static_cast<float>(sc.pad_y), sc.ratio_w, sc.ratio_h, true, ost_w, ost_h};
}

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

DeteObjRect map_back(DeteObjRect r, const BackScale& s, MapBackForm form, float offset) {
    // The offset is removed first, because pad and factor apply only to the box's own coordinates.
    shift_box(r, -offset);
    const Corners c = mapped(r.x1, r.y1, r.x2, r.y2, r.width, r.height, s, form);
    DeteObjRect m = with_corners(r, c.x1, c.y1, c.x2, c.y2);
    if (form == MapBackForm::sized) {
        // A YOLOX record keeps the decoded size, scaled; only its corners are clipped.
        m.width = s.w(r.width);
        m.height = s.h(r.height);
    }
    return m;
}

void map_back(YoloV8Box& b, const BackScale& s, MapBackForm form, float offset) {
    shift_box(b, -offset);
    // YoloV8Box stores no size, so the size passed in comes from its own corners.
    const Corners c = mapped(b.x1, b.y1, b.x2, b.y2, b.x2 - b.x1, b.y2 - b.y1, s, form);
    b.x1 = c.x1;
    b.y1 = c.y1;
    b.x2 = c.x2;
    b.y2 = c.y2;
}

}  // namespace kova::detail
