#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kova/detection.h"
#include "zodezud/decode_common.h"

namespace kova::detail {

// Anchor [width, height] pairs, per head, in network input pixels.
using AnchorTable = std::vector<std::vector<std::array<int, 2>>>;

// The three default anchor groups (strides 8, 16, 32).
AnchorTable default_yolov5_anchors();

// One image's part of a raw head [anchors, h, w, 5 + classes].
struct HeadView {
    const float* data;
    int anchors;
    int h;
    int w;
    int features;
};

struct Yolov5Options {
    int class_count;
    bool multiclass;
    bool class_offset;  // separate classes in NMS
    int network_w;
    int network_h;
};

// Decoded rows [boxes, 5 + classes]: objectness filter at the smallest threshold,
// scores as objectness x class probability.
void decode_yolov5_rows(const float* rows, int boxes, const Yolov5Options& opt, const ThresholdList& thr,
                        std::vector<DeteObjRect>& out);

// Raw heads with the logistic function applied to every tested value; heads
// already ordered, head i using anchor group i.
void decode_yolov5_heads(const std::vector<HeadView>& heads, const AnchorTable& anchors, const Yolov5Options& opt,
                         const ThresholdList& thr, std::vector<DeteObjRect>& out);

// Raw heads compared in logit space, so rejected cells cost one comparison.
void decode_yolov5_heads_logit(const std::vector<HeadView>& heads, const AnchorTable& anchors,
                               const Yolov5Options& opt, const ThresholdList& thr, std::vector<DeteObjRect>& out);

// The cell's centre and size from its raw values (Yolov5 grid decoding).
struct CellBox {
    float cx, cy, w, h;
};
inline CellBox decode_cell(const float* t, int gx, int gy, const HeadView& head, std::array<int, 2> anchor,
                           int network_w, int network_h) {
    const float sx = 2.0f * sigmoid(t[0]);
    const float sy = 2.0f * sigmoid(t[1]);
    const double sw = 2.0f * sigmoid(t[2]);
    const double sh = 2.0f * sigmoid(t[3]);
    CellBox b;
    b.cx = static_cast<float>((static_cast<double>(sx) - 0.5 + gx) / head.w * network_w);
    b.cy = static_cast<float>((static_cast<double>(sy) - 0.5 + gy) / head.h * network_h);
    b.w = static_cast<float>(anchor[0] * (sw * sw));
    b.h = static_cast<float>(anchor[1] * (sh * sh));
    return b;
}

}  // namespace kova::detail
