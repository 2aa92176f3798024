// Greedy box suppression.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "../image_private.h"
#include "device_span.h"
#include "tq/tqcv.h"

namespace {

// Boxes as separate coordinate arrays so the overlap loop vectorises.
struct Boxes {
    // All five arrays get n entries; entry i describes the i-th proposal in descending score
    // order, with its area precomputed for the union term.
    explicit Boxes(size_t n) : x1(n), y1(n), x2(n), y2(n), area(n) {}
    std::vector<float> x1, y1, x2, y2, area;
};

}  // namespace

// Output block: a 4-byte kept count followed by the kept face_rect_t records in descending score
// order. Each kept box suppresses every later box whose intersection over union with it exceeds
// threshold.
extern "C" tq_status_t tqcv_nms(tq_handle_t handle, tq_mem_desc_t input, int proposal_size, float threshold,
                                tq_mem_desc_t output) {
    TQCV_INJECTION_POINT();
    // Zero proposals is allowed: the input is not resolved, proposals stays null, and only the
    // count 0 is written.
    if (proposal_size < 0) return TQ_ERR_PARAM;
    const size_t n = static_cast<size_t>(proposal_size);
    face_rect_t* proposals = nullptr;
    unsigned char* block = nullptr;
    if (n > 0) {
        if (tq_status_t s = tqcv_emu::device_span(handle, input, n, &proposals); s != TQ_SUCCESS) return s;
    }
    if (tq_status_t s = tqcv_emu::device_span(handle, output, 4 + 20 * n, &block); s != TQ_SUCCESS) return s;
    tqcv_emu::LaunchTimer timer(handle);

    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Stable sort: among equal scores the lower input index comes first and is kept first.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return proposals[a].score > proposals[b].score; });
    Boxes sorted(n);
    for (size_t i = 0; i < n; ++i) {
        const face_rect_t& r = proposals[order[i]];
        sorted.x1[i] = r.x1;
        sorted.y1[i] = r.y1;
        sorted.x2[i] = r.x2;
        sorted.y2[i] = r.y2;
        sorted.area[i] = (r.x2 - r.x1) * (r.y2 - r.y1);
    }
    std::vector<unsigned char> suppressed(n, 0);
    int kept = 0;
    auto* out = reinterpret_cast<face_rect_t*>(block + 4);
    for (size_t i = 0; i < n; ++i) {
        // A suppressed box is neither written nor used to suppress others.
        if (suppressed[i]) continue;
        std::memcpy(&out[kept++], &proposals[order[i]], sizeof(face_rect_t));
        const float ax1 = sorted.x1[i], ay1 = sorted.y1[i], ax2 = sorted.x2[i], ay2 = sorted.y2[i];
        const float aarea = sorted.area[i];
        for (size_t j = i + 1; j < n; ++j) {
            // Clamped to zero for disjoint boxes; e.g. x ranges 0..10 and 5..20 give min(10,20) -
            // max(0,5) = 5.
            const float w = std::max(0.0f, std::min(ax2, sorted.x2[j]) - std::max(ax1, sorted.x1[j]));
            const float h = std::max(0.0f, std::min(ay2, sorted.y2[j]) - std::max(ay1, sorted.y1[j]));
            const float inter = w * h;
            // Example: two 10x10 boxes overlapping by 5x10 give inter 50, union 150 and IoU 1/3;
            // with threshold 0.3, 50 > 45 suppresses.
            const float uni = aarea + sorted.area[j] - inter;
            // inter / uni > threshold without a division; an empty union never suppresses.
            suppressed[j] |= static_cast<unsigned char>(uni > 0.0f && inter > threshold * uni);
        }
    }
    // The count goes in last, once kept is final; memcpy avoids assuming int alignment in a byte
    // buffer.
    std::memcpy(block, &kept, sizeof(kept));
    return TQ_SUCCESS;
}
