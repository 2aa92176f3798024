#pragma once

#include <array>
#include <cmath>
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

namespace kova::detail {

// Calls visit(k, a, c, t) for every cell c of every anchor a of every head k, t pointing at
// the cell's features. A template so the visitor inlines into the loop.
template <class Visit>
void for_each_cell(const std::vector<HeadView>& heads, Visit&& visit) {
    for (size_t k = 0; k < heads.size(); ++k) {
        const HeadView& head = heads[k];
        const int cells = head.h * head.w;
        for (int a = 0; a < head.anchors; ++a) {
            const float* base = head.data + static_cast<std::int64_t>(a) * cells * head.features;
            for (int c = 0; c < cells; ++c) visit(k, a, c, base + static_cast<std::int64_t>(c) * head.features);
        }
    }
}

// Whether a class logit passes `threshold` once multiplied by the objectness probability `obj`.
inline bool logit_passes(float logit, float obj, float threshold) { return logit > -std::log(obj / threshold - 1.0f); }

// The cell decoder of raw heads compared in logit space: calls emit(t, obj, box) for every cell
// whose objectness logit passes the smallest threshold, with obj its probability and box the
// decoded centre and size. The caller applies its own class rule to the logits at t + 5.
template <class Emit>
void for_each_logit_cell(const std::vector<HeadView>& heads, const AnchorTable& anchors, int network_w,
                         int network_h, const ThresholdList& thr, Emit&& emit) {
    const float logit_min = -std::log(1.0f / thr.smallest() - 1.0f);
    for_each_cell(heads, [&](size_t k, int a, int c, const float* t) {
        if (!(t[4] > logit_min)) return;
        const HeadView& head = heads[k];
        const CellBox b = decode_cell(t, c % head.w, c / head.w, head, anchors[k][a], network_w, network_h);
        emit(t, sigmoid(t[4]), b);
    });
}

}  // namespace kova::detail
