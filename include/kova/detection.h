#pragma once

#include <tuple>
#include <vector>

#include "kova/export.h"

namespace kova {

// One detection; coordinates in pixels of the producer's space. The overlap
// helpers read only x1, y1, width and height.
struct DeteObjRect {
    int class_id;
    float score;
    float x1;
    float y1;
    float x2;
    float y2;
    float width;
    float height;
};

// One reported track: the detection fields followed by the track identity.
struct TrackObjRect {
    int class_id;
    float score;
    float x1;
    float y1;
    float x2;
    float y2;
    float width;
    float height;
    int track_id;
};

// Python forms: (x1, y1, x2, y2, class_id, score) and (x1, y1, x2, y2, class_id, score, track_id).
using DetectionTuple = std::tuple<int, int, int, int, int, float>;
using TrackTuple = std::tuple<int, int, int, int, int, float, int>;

// True when a's score is strictly greater than b's.
KOVA_API bool kova_algo_sort_ObjRect(DeteObjRect a, DeteObjRect b);

// min(start1 + length1, start2 + length2) - max(start1, start2); negative when disjoint.
KOVA_API float kova_algo_overlap(float start1, float length1, float start2, float length2);

// Intersection area of a and b; 0 when either overlap is negative.
KOVA_API float kova_algo_box_intersection(DeteObjRect a, DeteObjRect b);

// Union area of a and b.
KOVA_API float kova_algo_box_union(DeteObjRect a, DeteObjRect b);

// Intersection over union, unguarded: two empty boxes give NaN.
KOVA_API float kova_algo_box_iou(DeteObjRect a, DeteObjRect b);

// 1 / (1 + e^-x) in single precision.
KOVA_API float sigmoid(float x);

// Greedy NMS: sorts `bboxes` in place by descending score and fills `picked` with the
// ascending indices of the kept records; a record is dropped when its IoU with a kept
// one is strictly greater than `nms_threshold`.
KOVA_API void kova_algo_nms_sorted_bboxes(std::vector<DeteObjRect>& bboxes, std::vector<int>& picked,
                                          float nms_threshold);

// The detection tuple of a record: each edge rounded to the nearest integer (halves upward, in double precision).
KOVA_API DetectionTuple to_detection_tuple(const DeteObjRect& rect);

}  // namespace kova
