/*
 * Provides box geometry (overlap, intersection, union, IoU), non-maximum suppression, and
 * conversion of records to integer detection tuples. NMS sorts the boxes by score in descending
 * order and builds extents that end at x1 + width and y1 + height. It then hands those extents to
 * greedy_suppression with an IoU test, and `picked` receives indices into the reordered vector.
 */
#include "kova/detection.h"

#include <algorithm>
#include <cmath>

#include "zodezud/detection_tuples.h"
#include "zodezud/greedy_suppression.h"
#include "internal/int_rounding.h"

namespace kova {

// Orders by descending score; meant to be used as a sort comparator.
bool kova_algo_sort_ObjRect(DeteObjRect a, DeteObjRect b) { return a.score > b.score; }

namespace {

// The overlap rule, inline so that NMS does not pay a call per pair.
inline float overlap(float start1, float length1, float start2, float length2) {
    const float right = std::min(start1 + length1, start2 + length2);
    const float left = std::max(start1, start2);
    // Negative when the segments are disjoint: start 0 length 10 against start 15 length 5 gives
    // min(10, 20) - max(0, 15) = -5.
    return right - left;
}

inline float intersection(const DeteObjRect& a, const DeteObjRect& b) {
    const float w = overlap(a.x1, a.width, b.x1, b.width);
    const float h = overlap(a.y1, a.height, b.y1, b.height);
    // Disjoint boxes give 0, and boxes that only touch along an edge also give 0.
    if (w < 0 || h < 0) return 0;
    return w * h;
}

inline float box_union(const DeteObjRect& a, const DeteObjRect& b) {
    return a.width * a.height + b.width * b.height - intersection(a, b);
}

// Two zero-area boxes give 0/0 = NaN, which fails the `>` test in NMS, so neither suppresses the
// other.
inline float iou(const DeteObjRect& a, const DeteObjRect& b) { return intersection(a, b) / box_union(a, b); }

}  // namespace

float kova_algo_overlap(float start1, float length1, float start2, float length2) {
    return overlap(start1, length1, start2, length2);
}

float kova_algo_box_intersection(DeteObjRect a, DeteObjRect b) { return intersection(a, b); }

float kova_algo_box_union(DeteObjRect a, DeteObjRect b) { return box_union(a, b); }

float kova_algo_box_iou(DeteObjRect a, DeteObjRect b) { return iou(a, b); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void kova_algo_nms_sorted_bboxes(std::vector<DeteObjRect>& bboxes, std::vector<int>& picked, float nms_threshold) {
    // `bboxes` is sorted in place, so the indices in `picked` refer to the new order.
    picked.clear();
    // A NaN score must not break the sort's ordering (undefined behaviour); it sorts last.
    std::sort(bboxes.begin(), bboxes.end(), [](const DeteObjRect& a, const DeteObjRect& b) {
        return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
    });
    // The overlap reads x1 + width and y1 + height: that is where a box ends.
    std::vector<detail::Extent> extents;
    extents.reserve(bboxes.size());
    for (const DeteObjRect& b : bboxes) extents.push_back({b.x1, b.y1, b.x1 + b.width, b.y1 + b.height});
    const std::vector<char> keep = detail::greedy_suppression(
        extents, !(nms_threshold >= 0.0f), [&](int kept, int candidate) {
            // Strictly greater suppresses: with a threshold of 0.5, a pair at exactly IoU 0.5
            // keeps both boxes.
            return iou(bboxes[static_cast<size_t>(candidate)], bboxes[static_cast<size_t>(kept)]) > nms_threshold;
        });
    for (size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) picked.push_back(static_cast<int>(i));
}

DetectionTuple to_detection_tuple(const DeteObjRect& rect) {
    // The public conversion always rounds edges to the nearest integer.
    return detail::detection_tuple(rect, detail::EdgeRounding::nearest);
}

namespace detail {

DetectionTuple detection_tuple(const DeteObjRect& r, EdgeRounding rounding) {
    // Nearest integer, halves upward: v + 0.5 truncated toward zero would turn -3.2 into -2.
    const auto edge = [rounding](float v) {
        // Nearest: -3.2 becomes floor(-2.7) = -3, and 2.5 becomes floor(3.0) = 3. Truncate: -3.7
        // becomes -3.
        return trunc_to_int(rounding == EdgeRounding::nearest ? std::floor(static_cast<double>(v) + 0.5) : v);
    };
    // x2 and y2 come from the record's own fields, not from x1 + width and y1 + height.
    return {edge(r.x1), edge(r.y1), edge(r.x2), edge(r.y2), r.class_id, r.score};
}

std::vector<DetectionTuple> detection_tuples(const std::vector<DeteObjRect>& records, EdgeRounding rounding) {
    std::vector<DetectionTuple> tuples;
    tuples.reserve(records.size());
    for (const DeteObjRect& r : records) tuples.push_back(detection_tuple(r, rounding));
    return tuples;
}

std::vector<std::vector<DetectionTuple>> detection_tuple_lists(const std::vector<std::vector<DeteObjRect>>& lists,
                                                               EdgeRounding rounding) {
    std::vector<std::vector<DetectionTuple>> out;
    out.reserve(lists.size());
    for (const auto& list : lists) out.push_back(detection_tuples(list, rounding));
    return out;
}

}  // namespace detail

}  // namespace kova
