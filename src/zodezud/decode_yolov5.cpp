/*
 * Decodes YOLOv5 outputs of one image into candidate boxes, from either decoded rows or raw heads
 * matched to an anchor table. The row and sigmoid paths first skip boxes whose objectness is below
 * the smallest threshold. Every path then keeps either each class above its threshold (multiclass)
 * or only the best class.
 */
#include "zodezud/decode_yolov5.h"

#include <cmath>

namespace kova::detail {

// Three heads of three width-height pairs. image_heads sorts heads widest grid first, so the first
// row is paired with the widest grid.
AnchorTable default_yolov5_anchors() {
    return {{{{10, 13}}, {{16, 30}}, {{33, 23}}},
            {{{30, 61}}, {{62, 45}}, {{59, 119}}},
            {{{116, 90}}, {{156, 198}}, {{373, 326}}}};
}

namespace {

double offset_of(const Yolov5Options& opt, int c) { return opt.class_offset ? double(c) * kClassOffset : 0.0; }

}  // namespace

void decode_yolov5_rows(const float* rows, int boxes, const Yolov5Options& opt, const ThresholdList& thr,
                        std::vector<DeteObjRect>& out) {
    const int features = opt.class_count + 5;
    const float m = thr.smallest();
    for (int i = 0; i < boxes; ++i) {
        const float* r = rows + static_cast<std::int64_t>(i) * features;
        const float obj = r[4];
        // Rows below the smallest threshold are skipped before any class score is read.
        if (obj < m) continue;
        const float* cls = r + 5;
        if (opt.multiclass) {
            for (int c = 0; c < opt.class_count; ++c) {
                const float s = obj * cls[c];
                if (s > thr.of_class(c)) out.push_back(box_from_near_edges(c, s, r[0], r[1], r[2], r[3], offset_of(opt, c)));
            }
        } else {
            const int c = first_max(cls, opt.class_count);
            // The product and its comparison are done in double; only the kept score is rounded to
            // float.
            const double s = static_cast<double>(obj) * cls[c];
            if (s > static_cast<double>(thr.of_class(c)))
                out.push_back(box_from_near_edges(c, static_cast<float>(s), r[0], r[1], r[2], r[3], offset_of(opt, c)));
        }
    }
}

void decode_yolov5_heads(const std::vector<HeadView>& heads, const AnchorTable& anchors, const Yolov5Options& opt,
                         const ThresholdList& thr, std::vector<DeteObjRect>& out) {
    const float m = thr.smallest();
    std::vector<float> prob(static_cast<size_t>(opt.class_count));
    // prob is allocated once and refilled for each cell that passes the objectness test.
    for_each_cell(heads, [&](size_t k, int a, int c, const float* t) {
        const HeadView& head = heads[k];
        const float obj = sigmoid(t[4]);
        if (!(obj > m)) return;
        // The cell index is split into column c % head.w and row c / head.w; anchors[k][a] is
        // anchor a of sorted head k.
        const CellBox b = decode_cell(t, c % head.w, c / head.w, head, anchors[k][a], opt.network_w, opt.network_h);
        for (int j = 0; j < opt.class_count; ++j) prob[j] = sigmoid(t[5 + j]);
        if (opt.multiclass) {
            for (int j = 0; j < opt.class_count; ++j) {
                const float s = obj * prob[j];
                if (s > thr.of_class(j)) out.push_back(box_from_near_edges(j, s, b.cx, b.cy, b.w, b.h, offset_of(opt, j)));
            }
        } else {
            const int j = first_max(prob.data(), opt.class_count);
            const double s = static_cast<double>(obj) * prob[j];
            if (s > static_cast<double>(thr.of_class(j)))
                out.push_back(box_from_near_edges(j, static_cast<float>(s), b.cx, b.cy, b.w, b.h, offset_of(opt, j)));
        }
    });
}

void decode_yolov5_heads_logit(const std::vector<HeadView>& heads, const AnchorTable& anchors,
                               const Yolov5Options& opt, const ThresholdList& thr, std::vector<DeteObjRect>& out) {
    for_each_logit_cell(heads, anchors, opt.network_w, opt.network_h, thr, [&](const float* t, float obj, const CellBox& b) {
        const float* logits = t + 5;
        if (opt.multiclass) {
            for (int j = 0; j < opt.class_count; ++j) {
                if (logit_passes(logits[j], obj, thr.of_class(j)))
                    out.push_back(box_from_centre(j, obj * sigmoid(logits[j]), b.cx, b.cy, b.w, b.h,
                                                  double(j) * kClassOffset));
            }
        } else {
            const int j = first_max(logits, opt.class_count);
            // With t the first threshold, sigmoid(l) * obj > t is equivalent to l > -log(obj / t -
            // 1), so the logit is compared without a sigmoid; e.g. obj 0.8 and t 0.4 give a bound
            // of 0. If obj / t - 1 is not positive, the bound is infinite or NaN and the box is
            // dropped.
            const double bound = -std::log(static_cast<double>(obj) / thr.values[0] - 1.0);
            if (static_cast<double>(logits[j]) > bound)
                out.push_back(box_from_centre(j, obj * sigmoid(logits[j]), b.cx, b.cy, b.w, b.h, 0.0));
        }
    });
}

}  // namespace kova::detail
