/*
 * Non-maximum suppression for rotated boxes. Each box (centre, size, angle in radians) becomes
 * four corners. The overlap polygon of two boxes is built from edge crossings plus the corners of
 * each box that lie inside the other. convex_hull_graham orders these points and polygon_area
 * measures them. single_box_iou_rotated divides the overlap by the union, and nms_rotated keeps
 * boxes in descending score, dropping later ones whose IoU with a kept box reaches the threshold.
 */
#include "kova/nms_rotated.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

namespace kova {

PointD addPoints(const PointD& a, const PointD& b) { return {a.x + b.x, a.y + b.y}; }

PointD subtractPoints(const PointD& a, const PointD& b) { return {a.x - b.x, a.y - b.y}; }

double dot_2d(const PointD& a, const PointD& b) { return a.x * b.x + a.y * b.y; }

// Computes a.x * b.y - a.y * b.x, with the first product and the subtraction rounded only once
// through fma.
double cross_2d(const PointD& a, const PointD& b) { return std::fma(a.x, b.y, -(a.y * b.x)); }

// A qsort comparator that sorts by angle around the origin: a comes first when b is
// counterclockwise of it. Collinear points are ordered nearest first by the difference of squared
// lengths, cast to int, so differences below 1 compare as equal.
int point_order_compare(const void* pa, const void* pb) {
    const PointD& a = *static_cast<const PointD*>(pa);
    const PointD& b = *static_cast<const PointD*>(pb);
    const double c = cross_2d(a, b);
    if (std::fabs(c) < 1e-6) return static_cast<int>(dot_2d(a, a) - dot_2d(b, b));
    return c > 0 ? -1 : 1;
}

// c and s are half the cosine and sine. pts[2] and pts[3] are pts[0] and pts[1] reflected through
// the centre, so the four corners run around the box in order. Example: centre (0,0), w 4, h 2,
// angle 0 gives (2,1), (2,-1), (-2,-1), (-2,1).
void get_rotated_vertices(const RotatedBox<float>& box, PointD (&pts)[4]) {
    const double c = std::cos(static_cast<double>(box.a)) * 0.5;
    const double s = std::sin(static_cast<double>(box.a)) * 0.5;
    const double x = box.x_ctr, y = box.y_ctr, w = box.w, h = box.h;
    pts[0] = {x + s * h + c * w, y + c * h - s * w};
    pts[1] = {x - s * h + c * w, y - c * h - s * w};
    pts[2] = {2 * x - pts[0].x, 2 * y - pts[0].y};
    pts[3] = {2 * x - pts[1].x, 2 * y - pts[1].y};
}

namespace {

// Appends the corners of `inner` that lie in the rectangle `outer` (inclusive).
void add_contained(const PointD (&inner)[4], const PointD (&outer)[4], PointD (&points)[24], int& n) {
    // A point is inside when its projections on edges ab and ad (da negated) both lie between 0
    // and the squared edge length. This relies on outer being a rectangle with perpendicular
    // edges.
    const PointD ab = subtractPoints(outer[1], outer[0]);
    const PointD da = subtractPoints(outer[0], outer[3]);
    const double ab_ab = dot_2d(ab, ab);
    const double da_da = dot_2d(da, da);
    for (const PointD& p : inner) {
        const PointD ap = subtractPoints(p, outer[0]);
        const double ap_ab = dot_2d(ap, ab);
        const double ap_da = -dot_2d(ap, da);
        if (ap_ab >= 0 && ap_ab <= ab_ab && ap_da >= 0 && ap_da <= da_da) points[n++] = p;
    }
}

}  // namespace

// Each of the 16 edge pairs gives at most one crossing, and each box adds at most 4 contained
// corners, so 24 slots always suffice.
int get_intersection_points(const PointD (&pts1)[4], const PointD (&pts2)[4], PointD (&points)[24]) {
    PointD e1[4], e2[4];
    for (int i = 0; i < 4; ++i) {
        e1[i] = subtractPoints(pts1[(i + 1) % 4], pts1[i]);
        e2[i] = subtractPoints(pts2[(i + 1) % 4], pts2[i]);
    }
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const double det = cross_2d(e2[j], e1[i]);
            // Parallel edges have no single crossing point, and dividing by det would blow up.
            if (std::fabs(det) <= 1e-14) continue;
            const PointD d = subtractPoints(pts2[j], pts1[i]);
            const double t1 = cross_2d(e2[j], d) / det;
            const double t2 = cross_2d(e1[i], d) / det;
            // t1 and t2 are the positions along edge i of box 1 and edge j of box 2. The edges
            // cross only when both lie in [0, 1].
            if (t1 >= 0.0 && t1 <= 1.0 && t2 >= 0.0 && t2 <= 1.0)
                points[n++] = {pts1[i].x + e1[i].x * t1, pts1[i].y + e1[i].y * t1};
        }
    }
    add_contained(pts1, pts2, points, n);
    add_contained(pts2, pts1, points, n);
    return n;
}

// Takes the lowest point (lowest x on ties) as the start, moves every point so the start is the
// origin, and sorts the rest by angle. A scan then pops every point that does not make a strict
// left turn, which also drops duplicates and collinear points. Callers pass n > 2.
int convex_hull_graham(const PointD (&p)[24], int n, PointD (&q)[24], bool shift_to_zero) {
    int t = 0;
    for (int k = 1; k < n; ++k)
        if (p[k].y < p[t].y || (p[k].y == p[t].y && p[k].x < p[t].x)) t = k;
    const PointD start = p[t];
    for (int i = 0; i < n; ++i) q[i] = subtractPoints(p[i], start);
    // Puts the start in slot 0, so qsort orders only the points after it.
    std::swap(q[0], q[t]);
    std::qsort(q + 1, static_cast<size_t>(n - 1), sizeof(PointD), point_order_compare);

    double dist[24];
    for (int i = 0; i < n; ++i) dist[i] = dot_2d(q[i], q[i]);
    int k = 1;
    while (k < n && !(dist[k] > 1e-8)) ++k;
    // Every point coincides with the start, so the hull is that single point.
    if (k == n) {
        q[0] = p[t];
        return 1;
    }
    q[1] = q[k];
    int m = 2;
    for (int i = k + 1; i < n; ++i) {
        while (m > 1) {
            const PointD u = subtractPoints(q[i], q[m - 2]);
            const PointD v = subtractPoints(q[m - 1], q[m - 2]);
            const double lhs = u.x * v.y;
            const double rhs = v.x * u.y;
            if (lhs >= rhs) --m;
            else break;
        }
        q[m++] = q[i];
    }
    // With shift_to_zero the hull stays relative to the start, which leaves areas unchanged.
    if (!shift_to_zero)
        for (int i = 0; i < m; ++i) q[i] = addPoints(q[i], start);
    return m;
}

// Fan triangulation from q[0], which is valid for the convex, ordered hull. The unit square (0,0),
// (1,0), (1,1), (0,1) gives triangles of area 1 + 1, halved to 1.
double polygon_area(const PointD (&q)[24], int m) {
    if (m <= 2) return 0;
    double area = 0;
    for (int i = 1; i < m - 1; ++i)
        area += std::fabs(cross_2d(subtractPoints(q[i], q[0]), subtractPoints(q[i + 1], q[0])));
    return area / 2.0;
}

double rotated_boxes_intersection(const PointD (&pts1)[4], const PointD (&pts2)[4]) {
    PointD points[24];
    const int n = get_intersection_points(pts1, pts2, points);
    // Fewer than three points enclose no area.
    if (n <= 2) return 0.0;
    PointD hull[24];
    const int m = convex_hull_graham(points, n, hull, true);
    return polygon_area(hull, m);
}

double single_box_iou_rotated(const RotatedBox<float>& box1, const RotatedBox<float>& box2, const PointD (&pts1)[4],
                              const PointD (&pts2)[4]) {
    const float area1 = box1.w * box1.h;
    const float area2 = box2.w * box2.h;
    // A box with no area returns 0, so the union below is never divided near zero.
    if (area1 < 1e-14 || area2 < 1e-14) return 0.0;
    const double inter = rotated_boxes_intersection(pts1, pts2);
    return inter / (static_cast<double>(area1) + area2 - inter);
}

// Each box needs at least five floats: x_ctr, y_ctr, w, h and angle. A count mismatch or a short
// box throws std::invalid_argument. The result holds the kept indices in descending score order.
std::vector<int> nms_rotated(std::vector<std::vector<float>>& boxes, std::vector<float>& scores, float threshold) {
    const size_t n = boxes.size();
    if (n != scores.size()) {
        SPDLOG_ERROR("nms_rotated: The sizes of boxes and scores are not equal, with {} boxes and {} scores", n,
                     scores.size());
        throw std::invalid_argument("The lengths of boxes and scores are inconsistent");
    }
    std::vector<RotatedBox<float>> rboxes(n);
    struct Corners {
        PointD p[4];
        double min_x, min_y, max_x, max_y;  // bounding rectangle of the corners
    };
    std::vector<Corners> corners(n);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float>& b = boxes[i];
        if (b.size() < 5) throw std::invalid_argument("Each box needs 5 values: x_ctr, y_ctr, w, h, angle");
        rboxes[i] = {b[0], b[1], b[2], b[3], b[4]};
        Corners& c = corners[i];
        get_rotated_vertices(rboxes[i], c.p);
        // Bounding rectangles are computed once per box for the quick rejection test in the loop.
        c.min_x = std::min({c.p[0].x, c.p[1].x, c.p[2].x, c.p[3].x});
        c.max_x = std::max({c.p[0].x, c.p[1].x, c.p[2].x, c.p[3].x});
        c.min_y = std::min({c.p[0].y, c.p[1].y, c.p[2].y, c.p[3].y});
        c.max_y = std::max({c.p[0].y, c.p[1].y, c.p[2].y, c.p[3].y});
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // std::sort is not stable, so boxes with equal scores may be visited in either order.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });

    std::vector<char> suppressed(n, 0);
    std::vector<int> keep;
    for (size_t p = 0; p < n; ++p) {
        const int i = order[p];
        // A suppressed box never suppresses others.
        if (suppressed[i]) continue;
        keep.push_back(i);
        for (size_t q = p + 1; q < n; ++q) {
            const int j = order[q];
            if (suppressed[j]) continue;
            const Corners& a = corners[i];
            const Corners& b = corners[j];
            // Strictly separated bounding rectangles share no point: the IoU is exactly 0.
            const bool apart = a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y || b.max_y < a.min_y;
            const double iou = apart ? 0.0 : single_box_iou_rotated(rboxes[i], rboxes[j], a.p, b.p);
            // The test uses >=, so a threshold of 0 drops every box after the first one kept, even
            // boxes that do not overlap it.
            if (iou >= static_cast<double>(threshold)) suppressed[j] = 1;
        }
    }
    return keep;
}

}  // namespace kova
