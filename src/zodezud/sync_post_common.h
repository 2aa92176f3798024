#pragma once

#include <vector>

#include "kova/detection.h"

namespace kova::detail {

// Scale and padding between an original picture and the network input.
struct Scaling {
    float ratio_w;
    float ratio_h;
    int pad_x;
    int pad_y;
};

// Keep-aspect: one ratio r = min(nw / ost_w, nh / ost_h), the picture centred on
// the other axis; otherwise independent ratios and no padding. `halve_after_scale`
// picks (n - ost * r) * 0.5 truncated, else (n - trunc(ost * r)) / 2.
Scaling letterbox_scaling(int ost_w, int ost_h, int network_w, int network_h, bool keep_aspect,
                          bool halve_after_scale);

// Greedy suppression that keeps the list in ascending score order: from the highest
// score down, every lower box whose IoU exceeds the threshold is removed.
// `epsilon` is added to each intersection extent; areas are width * height or,
// with `corner_areas`, (x2 - x1) * (y2 - y1).
template <typename Box>
void nms_ascending(std::vector<Box>& boxes, float threshold, float epsilon, bool corner_areas);

}  // namespace kova::detail
