#pragma once

#include <algorithm>

// IoU of the tlwh box `bbox` with each of `n` tlwh boxes (rows of 4 floats), continuous
// coordinates, all in float: out[i] = 1 - IoU, the overlap cost.
inline void iou_cost_row(const float* bbox, const float* candidates, int n, float* out) {
    const float x = bbox[0], y = bbox[1], w = bbox[2], h = bbox[3];
    const float area = w * h;
    for (int i = 0; i < n; ++i) {
        const float* c = candidates + 4 * i;
        const float iw = std::max(0.0f, std::min(x + w, c[0] + c[2]) - std::max(x, c[0]));
        const float ih = std::max(0.0f, std::min(y + h, c[1] + c[3]) - std::max(y, c[1]));
        const float inter = iw * ih;
        out[i] = 1.0f - inter / (area + c[2] * c[3] - inter);
    }
}
