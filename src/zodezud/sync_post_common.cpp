/*
 * Shared geometry for the synchronous post-processors. letterbox_scaling gives the ratio and
 * padding between an original picture and the network input. nms_ascending sorts boxes by score
 * and hands greedy_suppression their extents in descending score order. It answers
 * greedy_suppression's overlap queries with an IoU test and then compacts the kept boxes back into
 * ascending order. The YOLOv5 and YOLOv8 post-processors in this document both use these helpers.
 */
#include "zodezud/sync_post_common.h"

#include <algorithm>
#include <cmath>

#include "kova/yolov8_seg_post.h"
#include "zodezud/greedy_suppression.h"

namespace kova::detail {

// Example: a 1920x1080 picture into 640x640 gives rw about 0.333 and rh about 0.593, so r is about
// 0.333. The scaled height is about 360, so pad_y is (640 - 360) / 2 = 140 and pad_x is 0. With
// equal ratios, the x branch is taken and its padding comes out near 0.
Scaling letterbox_scaling(int ost_w, int ost_h, int network_w, int network_h, bool keep_aspect,
                          bool halve_after_scale) {
    const float rw = static_cast<float>(network_w) / static_cast<float>(ost_w);
    const float rh = static_cast<float>(network_h) / static_cast<float>(ost_h);
    if (!keep_aspect) return {rw, rh, 0, 0};
    const float r = std::min(rw, rh);
    auto pad = [&](int net, int ost) {
        if (halve_after_scale) return static_cast<int>((static_cast<float>(net) - static_cast<float>(ost) * r) * 0.5f);
        return (net - static_cast<int>(static_cast<float>(ost) * r)) / 2;
    };
    if (rw < rh) return {r, r, 0, pad(network_h, ost_h)};
    return {r, r, pad(network_w, ost_w), 0};
}

namespace {

float box_area(const DeteObjRect& b, bool corner_areas) {
    return corner_areas ? (b.x2 - b.x1) * (b.y2 - b.y1) : b.width * b.height;
}
float box_area(const YoloV8Box& b, bool) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

}  // namespace

template <typename Box>
void nms_ascending(std::vector<Box>& boxes, float threshold, float epsilon, bool corner_areas) {
    // Ascending is the order the caller gets back. std::sort is not stable, so boxes with equal
    // scores may come back in either order.
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.score < b.score; });
    const size_t n = boxes.size();
    std::vector<float> area(n);
    for (size_t i = 0; i < n; ++i) area[i] = box_area(boxes[i], corner_areas);
    // Visited from the highest score down: position p is box n - 1 - p. A positive epsilon lets
    // boxes up to about epsilon apart overlap; the far edges are widened by it and by more than
    // the rounding of the extents' difference.
    float reach = 0.0f;
    if (epsilon > 0.0f) {
        float largest = 0.0f;
        for (const Box& b : boxes)
            for (float v : {b.x1, b.y1, b.x2, b.y2})
                if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
        // Example: epsilon 1e-5 and a largest finite coordinate of 1000 give reach = 2e-5 + 1000 /
        // 262144, about 0.0038.
        reach = 2.0f * epsilon + largest * 0x1p-18f;
    }
    std::vector<Extent> extents(n);
    for (size_t p = 0; p < n; ++p) {
        const Box& b = boxes[n - 1 - p];
        extents[p] = {b.x1, b.y1, b.x2 + reach, b.y2 + reach};
    }
    // The flag is true when the threshold is negative or NaN. The callback receives positions, not
    // indices, and maps each back with n - 1 - p. Example with epsilon 0: (0,0,10,10) against
    // (5,0,15,10) overlap 5 x 10 = 50 over a union of 150, giving an IoU of 0.33, so at threshold
    // 0.5 the callback returns false.
    const std::vector<char> keep = greedy_suppression(extents, !(threshold >= 0.0f), [&](int kept, int candidate) {
        const size_t i = n - 1 - static_cast<size_t>(kept);
        const size_t j = n - 1 - static_cast<size_t>(candidate);
        const Box& a = boxes[i];
        const Box& b = boxes[j];
        const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + epsilon);
        const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + epsilon);
        const float inter = iw * ih;
        return inter / (area[i] + area[j] - inter) > threshold;
    });
    size_t kept = 0;
    // keep is indexed by position, so index i reads keep[n - 1 - i]. Compacting forward leaves the
    // survivors still ascending.
    for (size_t i = 0; i < n; ++i) {
        if (!keep[n - 1 - i]) continue;
        if (kept != i) boxes[kept] = std::move(boxes[i]);  // never move onto itself
        ++kept;
    }
    boxes.resize(kept);
}

template void nms_ascending<DeteObjRect>(std::vector<DeteObjRect>&, float, float, bool);
template void nms_ascending<YoloV8Box>(std::vector<YoloV8Box>&, float, float, bool);

}  // namespace kova::detail
