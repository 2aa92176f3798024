/*
 * Post-processes detections: greedy per-class non-maximum suppression of centre-size boxes, then
 * writing the survivors into device memory as seven-float records, with their count.
 */
#include "kernel_common.h"

#include <algorithm>

namespace tqemu::kernels {

namespace {

// Example: two 2×2 boxes with centres 1 apart in x overlap 1×2 = 2, and their union is 4 + 4 − 2 =
// 6, giving 0.333.
float iou(const KernelBox& a, const KernelBox& b) {
    const float iw = std::min(a.cx + a.w * 0.5f, b.cx + b.w * 0.5f) - std::max(a.cx - a.w * 0.5f, b.cx - b.w * 0.5f);
    const float ih = std::min(a.cy + a.h * 0.5f, b.cy + b.h * 0.5f) - std::max(a.cy - a.h * 0.5f, b.cy - b.h * 0.5f);
    if (iw <= 0 || ih <= 0) return 0.0f;
    const float inter = iw * ih;
    return inter / (a.w * a.h + b.w * b.h - inter);
}

}  // namespace

std::vector<KernelBox> suppress_per_class(std::vector<KernelBox> boxes, float nms_threshold, int limit) {
    // stable_sort keeps equal scores in input order, so ties keep the box that came first.
    std::stable_sort(boxes.begin(), boxes.end(), [](const KernelBox& a, const KernelBox& b) { return a.score > b.score; });
    std::vector<KernelBox> kept;
    for (const KernelBox& b : boxes) {
        if (static_cast<int>(kept.size()) >= limit) break;
        bool keep = true;
        for (const KernelBox& k : kept) {
            // Only boxes of the same class suppress each other. A box of another class is kept
            // however much it overlaps.
            if (k.cls == b.cls && iou(k, b) > nms_threshold) {
                keep = false;
                break;
            }
        }
        if (keep) kept.push_back(b);
    }
    return kept;
}

tq_status_t write_records(tq_handle_t handle, uint64_t output_addr, uint64_t count_addr,
                          const std::vector<KernelBox>& boxes) {
    int32_t* count = nullptr;
    // If a device_span call fails, its status is returned and the count is left unwritten.
    if (tq_status_t s = device_span(handle, count_addr, 1, &count)) return s;
    if (!boxes.empty()) {
        float* out = nullptr;
        if (tq_status_t s = device_span(handle, output_addr, boxes.size() * 7, &out)) return s;
        for (const KernelBox& b : boxes) {
            // Record layout: 0, class, score, centre x, centre y, width, height.
            const float record[7] = {0.0f, static_cast<float>(b.cls), b.score, b.cx, b.cy, b.w, b.h};
            std::copy(record, record + 7, out);
            out += 7;
        }
    }
    *count = static_cast<int32_t>(boxes.size());
    return TQ_SUCCESS;
}

}  // namespace tqemu::kernels
