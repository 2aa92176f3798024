/*
 * Turns YOLOv8 and YOLOX outputs of one image into candidate boxes in network input pixels. The
 * two YOLOv8 decoders differ only in memory layout and share one per-box rule through a value
 * accessor. YOLOX rows are paired by index with a table of stride 8, 16 and 32 cells that
 * yolox_grid builds, and that table must cover every row.
 */
#include "zodezud/decode_anchor_free.h"

#include <cmath>

#include "zodezud/decode_common.h"

namespace kova::detail {

namespace {

// The class offset is added to the near edges, and the far edges follow from them. For example,
// class 2 with cx 100 and w 40 gives x1 = 80 + 15360 = 15440 and x2 = 15480.
DeteObjRect yolov8_box(int c, float score, float cx, float cy, float w, float h) {
    const float offset = class_offset(c);
    DeteObjRect r;
    r.class_id = c;
    r.score = score;
    r.x1 = std::fma(-w, 0.5f, cx) + offset;
    r.y1 = offset + std::fma(-h, 0.5f, cy);
    r.x2 = r.x1 + w;
    r.y2 = r.y1 + h;
    r.width = w;
    r.height = h;
    return r;
}

// Both layouts: `v(k)` is value k of the box (0..3 geometry, then class scores).
template <typename Value>
void yolov8_box_candidates(const Value& v, int class_count, bool multiclass, float threshold,
                           std::vector<DeteObjRect>& out) {
    if (multiclass) {
        for (int k = 0; k < class_count; ++k) {
            const float s = v(4 + k);
            if (s >= threshold) out.push_back(yolov8_box(k, s, v(0), v(1), v(2), v(3)));
        }
        return;
    }
    // Scores of 0 or below never win, so such a box keeps class 0 with score 0 and passes only a
    // threshold of 0 or less.
    float best = 0.0f;
    int cls = 0;
    for (int k = 0; k < class_count; ++k) {
        const float s = v(4 + k);
        if (s > best) {
            best = s;
            cls = k;
        }
    }
    if (best >= threshold) out.push_back(yolov8_box(cls, best, v(0), v(1), v(2), v(3)));
}

}  // namespace

void decode_yolov8_class_major(const float* data, int boxes, int class_count, bool multiclass, float threshold,
                               std::vector<DeteObjRect>& out) {
    const std::int64_t n = boxes;
    for (std::int64_t i = 0; i < n; ++i) {
        const float* col = data + i;
        // Class-major layout: value k of box i lies k * boxes floats after column i.
        yolov8_box_candidates([col, n](int k) { return col[k * n]; }, class_count, multiclass, threshold, out);
    }
}

void decode_yolov8_box_major(const float* data, int boxes, int class_count, bool multiclass, float threshold,
                             std::vector<DeteObjRect>& out) {
    const std::int64_t features = class_count + 4;
    for (std::int64_t i = 0; i < boxes; ++i) {
        const float* row = data + i * features;
        if (multiclass) {
            yolov8_box_candidates([row](int k) { return row[k]; }, class_count, true, threshold, out);
            continue;
        }
        // Contiguous scores: the vectorised maximum rejects most rows without the index search.
        const float best = positive_max(row + 4, class_count);
        if (best >= threshold)
            out.push_back(yolov8_box(index_of_positive_max(row + 4, class_count, best), best, row[0], row[1], row[2],
                                     row[3]));
    }
}

std::int64_t yolox_grid_size(int network_w, int network_h) {
    std::int64_t cells = 0;
    // For example, 640 x 640 gives 80 * 80 + 40 * 40 + 20 * 20 = 8400 cells; sizes not divisible
    // by a stride are rounded down.
    for (int stride : {8, 16, 32}) cells += std::int64_t(network_h / stride) * (network_w / stride);
    return cells;
}

std::vector<GridCell> yolox_grid(int network_w, int network_h) {
    std::vector<GridCell> grid;
    for (int stride : {8, 16, 32}) {
        const int rows = network_h / stride;
        const int cols = network_w / stride;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                grid.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(stride)});
    }
    return grid;
}

void decode_yolox(const float* data, int rows, int class_count, const std::vector<GridCell>& grid, float threshold,
                  std::vector<DeteObjRect>& out) {
    const std::int64_t features = class_count + 5;
    for (int i = 0; i < rows; ++i) {
        const float* r = data + i * features;
        const float best = positive_max(r + 5, class_count);
        const float score = r[4] * best;
        // Written as a negation so that a NaN score is skipped.
        if (!(score > threshold)) continue;
        const int cls = index_of_positive_max(r + 5, class_count, best);
        const GridCell& g = grid[i];
        // The centre is the grid cell plus the predicted offset, scaled by the stride; the size is
        // the stride times exp of the raw value, e.g. stride 8 with r[2] = 0 gives width 8.
        const float xc = (g.x + r[0]) * g.stride;
        const float yc = (g.y + r[1]) * g.stride;
        const float w = g.stride * std::exp(r[2]);
        const float h = g.stride * std::exp(r[3]);
        out.push_back(box_from_centre(cls, score, xc, yc, w, h, 0.0));
    }
}

}  // namespace kova::detail
