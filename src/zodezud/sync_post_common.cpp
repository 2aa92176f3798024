#include "zodezud/sync_post_common.h"

#include <algorithm>
#include <cmath>

#include "kova/yolov8_seg_post.h"

namespace kova::detail {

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
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.score < b.score; });
    const size_t n = boxes.size();
    std::vector<float> area(n);
    for (size_t i = 0; i < n; ++i) area[i] = box_area(boxes[i], corner_areas);
    std::vector<char> alive(n, 1);
    for (size_t i = n; i-- > 1;) {
        if (!alive[i]) continue;
        const Box& a = boxes[i];
        for (size_t j = 0; j < i; ++j) {
            if (!alive[j]) continue;
            const Box& b = boxes[j];
            const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + epsilon);
            const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + epsilon);
            const float inter = iw * ih;
            if (inter / (area[i] + area[j] - inter) > threshold) alive[j] = 0;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!alive[i]) continue;
        if (kept != i) boxes[kept] = std::move(boxes[i]);  // never move onto itself
        ++kept;
    }
    boxes.resize(kept);
}

template void nms_ascending<DeteObjRect>(std::vector<DeteObjRect>&, float, float, bool);
template void nms_ascending<YoloV8Box>(std::vector<YoloV8Box>&, float, float, bool);

}  // namespace kova::detail
