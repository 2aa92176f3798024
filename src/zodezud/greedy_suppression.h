#pragma once

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kova::detail {

// Where a box can overlap others: two boxes whose extents share no point never suppress
// each other (the caller widens the extents to make that hold for its overlap formula).
struct Extent {
    float x1, y1, x2, y2;
};

// Kept boxes filed under every grid cell their extent touches, so that a candidate meets only
// the kept boxes near it: boxes far apart, and boxes moved apart by a class offset, are never
// compared. Boxes the grid cannot hold (not finite, or spanning too many cells) are "wide" and
// met by every candidate.
class KeptGrid {
public:
    // `compare_all`: every candidate meets every kept box (disjoint boxes may suppress).
    KeptGrid(const std::vector<Extent>& extents, bool compare_all);

    void insert(int box);

    // Calls hit(k) for the kept boxes that may suppress `box`, each once, until hit returns true;
    // returns whether one did.
    template <class Hit>
    bool any(int box, Hit&& hit) {
        ++stamp_;
        auto once = [&](int k) {
            if (seen_[static_cast<size_t>(k)] == stamp_) return false;
            seen_[static_cast<size_t>(k)] = stamp_;
            return hit(k);
        };
        const Span& s = spans_[static_cast<size_t>(box)];
        if (s.wide) {
            for (int k : kept_)
                if (once(k)) return true;
            return false;
        }
        for (int k : wide_kept_)
            if (once(k)) return true;
        for (std::int64_t cy = s.y0; cy <= s.y1; ++cy) {
            for (std::int64_t cx = s.x0; cx <= s.x1; ++cx) {
                const auto head = heads_.find(key(cx, cy));
                if (head == heads_.end()) continue;
                for (int node = head->second; node >= 0; node = nodes_[static_cast<size_t>(node)].next)
                    if (once(nodes_[static_cast<size_t>(node)].box)) return true;
            }
        }
        return false;
    }

private:
    struct Span {
        std::int64_t x0, y0, x1, y1;  // inclusive cell ranges; x0 > x1 for an extent that meets nothing
        bool wide;
    };
    struct Node {
        int box;
        int next;
    };

    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(cx) << 32) ^ static_cast<std::uint64_t>(cy);
    }

    std::vector<Span> spans_;
    std::vector<int> kept_;
    std::vector<int> wide_kept_;
    std::unordered_map<std::uint64_t, int> heads_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t stamp_ = 0;
};

// Greedy suppression: boxes visited in index order, box i kept unless suppresses(k, i) holds
// for an earlier kept box k. Comparisons a disjoint pair would lose are skipped unless
// `disjoint_may_suppress` (a negative threshold); which boxes are kept is what comparing every
// pair would give.
template <class Suppresses>
std::vector<char> greedy_suppression(const std::vector<Extent>& extents, bool disjoint_may_suppress,
                                     Suppresses&& suppresses) {
    const int n = static_cast<int>(extents.size());
    std::vector<char> keep(extents.size(), 0);
    KeptGrid grid(extents, disjoint_may_suppress);
    for (int i = 0; i < n; ++i) {
        if (grid.any(i, [&](int k) { return suppresses(k, i); })) continue;
        keep[static_cast<size_t>(i)] = 1;
        grid.insert(i);
    }
    return keep;
}

}  // namespace kova::detail
