#include "zodezud/greedy_suppression.h"

#include <algorithm>

namespace kova::detail {

namespace {

// A box spanning more cells than this is met by every candidate instead.
constexpr double kMaxCells = 256.0;
constexpr double kMaxCellIndex = 2147483647.0;

bool finite(const Extent& e) {
    return std::isfinite(e.x1) && std::isfinite(e.y1) && std::isfinite(e.x2) && std::isfinite(e.y2);
}

bool empty(const Extent& e) { return e.x2 < e.x1 || e.y2 < e.y1; }

}  // namespace

KeptGrid::KeptGrid(const std::vector<Extent>& extents, bool compare_all)
    : spans_(extents.size()), seen_(extents.size(), 0) {
    // Cells about the mean box size: a box touches a few cells, a cell holds few kept boxes.
    double ox = 0.0, oy = 0.0, size_sum = 0.0;
    size_t sized = 0;
    bool first = true;
    for (const Extent& e : extents) {
        if (!finite(e) || empty(e)) continue;
        ox = first ? e.x1 : std::min(ox, static_cast<double>(e.x1));
        oy = first ? e.y1 : std::min(oy, static_cast<double>(e.y1));
        first = false;
        size_sum += (static_cast<double>(e.x2) - e.x1 + static_cast<double>(e.y2) - e.y1) * 0.5;
        ++sized;
    }
    const double mean = sized ? size_sum / static_cast<double>(sized) : 0.0;
    const double inv = mean > 0.0 && std::isfinite(mean) ? 1.0 / mean : 1.0;
    for (size_t i = 0; i < extents.size(); ++i) {
        const Extent& e = extents[i];
        Span& s = spans_[i];
        s = {1, 1, 0, 0, false};
        if (compare_all || !finite(e)) {
            s.wide = true;
            continue;
        }
        if (empty(e)) continue;  // overlaps nothing: meets only the wide kept boxes
        // floor((v - origin) / size) grows with v, so extents sharing a point share a cell.
        const double x0 = std::floor((e.x1 - ox) * inv), x1 = std::floor((e.x2 - ox) * inv);
        const double y0 = std::floor((e.y1 - oy) * inv), y1 = std::floor((e.y2 - oy) * inv);
        if ((x1 - x0 + 1.0) * (y1 - y0 + 1.0) > kMaxCells || x1 > kMaxCellIndex || y1 > kMaxCellIndex) {
            s.wide = true;
            continue;
        }
        s = {static_cast<std::int64_t>(x0), static_cast<std::int64_t>(y0), static_cast<std::int64_t>(x1),
             static_cast<std::int64_t>(y1), false};
    }
}

void KeptGrid::insert(int box) {
    kept_.push_back(box);
    const Span& s = spans_[static_cast<size_t>(box)];
    if (s.wide) {
        wide_kept_.push_back(box);
        return;
    }
    for (std::int64_t cy = s.y0; cy <= s.y1; ++cy) {
        for (std::int64_t cx = s.x0; cx <= s.x1; ++cx) {
            const auto head = heads_.try_emplace(key(cx, cy), -1).first;
            nodes_.push_back({box, head->second});
            head->second = static_cast<int>(nodes_.size()) - 1;
        }
    }
}

}  // namespace kova::detail
