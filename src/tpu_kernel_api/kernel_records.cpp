/*
 * Turns the records a detection kernel left on the device into host rectangles. The count is
 * copied back first because it bounds how many records are copied.
 */
#include "tpu_kernel_api/kernel_records.h"

#include <algorithm>

#include "internal/int_rounding.h"

namespace kova::detail {

std::vector<DeteObjRect> read_kernel_records(Tensor& records, Tensor& count) {
    count.sync_d2s(static_cast<int>(sizeof(int32_t)));
    const int64_t capacity = records.shape()[0];
    // A negative count reads nothing, and a count above the tensor's rows is cut to the number of
    // rows.
    const int n = static_cast<int>(std::clamp<int64_t>(*static_cast<const int32_t*>(count.sys_data()), 0, capacity));
    std::vector<DeteObjRect> out;
    if (n == 0) return out;
    records.sync_d2s(n * 7 * static_cast<int>(sizeof(float)));
    const float* r = static_cast<const float*>(records.sys_data());
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i, r += 7) {
        if (r[1] == -1.0f) continue;
        const float cx = r[3], cy = r[4], w = r[5], h = r[6];
        // Center and size become corners: cx 50 with w 20 gives 40 and 60.
        out.push_back({trunc_to_int(r[1]), r[2], cx - 0.5f * w, cy - 0.5f * h, cx + 0.5f * w, cy + 0.5f * h, w, h});
    }
    return out;
}

}  // namespace kova::detail
