#pragma once

#include <vector>

#include "kova/export.h"

namespace kova {

template <typename T>
struct RotatedBox {
    T x_ctr, y_ctr, w, h, a;  // centre, size, angle in radians
};

template <typename T>
struct Point {
    T x, y;
};

using PointD = Point<double>;

// Component-wise sum and difference.
KOVA_API PointD addPoints(const PointD& a, const PointD& b);
KOVA_API PointD subtractPoints(const PointD& a, const PointD& b);
// a.x*b.x + a.y*b.y.
KOVA_API double dot_2d(const PointD& a, const PointD& b);
// a.x*b.y - a.y*b.x, with one fused multiply-add.
KOVA_API double cross_2d(const PointD& a, const PointD& b);
// qsort comparator on points relative to the pivot: by angle, nearer first when collinear.
KOVA_API int point_order_compare(const void* a, const void* b);
// The four corners of a box.
KOVA_API void get_rotated_vertices(const RotatedBox<float>& box, PointD (&pts)[4]);
// Edge crossings and contained corners of two boxes (at most 24); returns their count.
KOVA_API int get_intersection_points(const PointD (&pts1)[4], const PointD (&pts2)[4], PointD (&points)[24]);
// Graham scan of n points into q; returns the hull's point count.
KOVA_API int convex_hull_graham(const PointD (&p)[24], int n, PointD (&q)[24], bool shift_to_zero);
// Area of a convex polygon given in order.
KOVA_API double polygon_area(const PointD (&q)[24], int m);
// Area of the intersection of two boxes given by their corners.
KOVA_API double rotated_boxes_intersection(const PointD (&pts1)[4], const PointD (&pts2)[4]);
// Exact IoU of two rotated boxes (0 when either has no area).
KOVA_API double single_box_iou_rotated(const RotatedBox<float>& box1, const RotatedBox<float>& box2,
                                       const PointD (&pts1)[4], const PointD (&pts2)[4]);

// Indices of the boxes ([x_ctr, y_ctr, w, h, angle, ...]) kept by greedy NMS, highest
// score first; a box is dropped when its IoU with a kept one is >= threshold.
// Throws std::invalid_argument when the counts differ or a box has fewer than 5 values.
KOVA_API std::vector<int> nms_rotated(std::vector<std::vector<float>>& boxes, std::vector<float>& scores,
                                      float threshold);

}  // namespace kova
