/*
 * Finds local maxima in each channel of a stack of heat maps and writes them back over the input.
 * The maps are first copied to the work buffer. Each channel is then scanned row by row for values
 * above the threshold that are strictly greater than their existing four neighbours. The found
 * scores, followed by their flat indices, are stored at the start of the input.
 */
#include <algorithm>

#include "kernel_common.h"
#include "kernels.h"

namespace tqemu::kernels {

tq_status_t openpose_part_nms(tq_handle_t handle, const tpu_kernel_openpose_part_nms_params_t& p) {
    if (p.channels < 1 || p.height < 1 || p.width < 1 || p.max_peak_num < 0) return TQ_ERR_PARAM;
    const uint64_t plane = static_cast<uint64_t>(p.height) * p.width;
    const uint64_t total = plane * p.channels;
    float* maps = nullptr;
    float* work = nullptr;
    int32_t* counts = nullptr;
    if (tq_status_t s = device_span(handle, p.input_addr, total, &maps)) return s;
    if (tq_status_t s = device_span(handle, p.buffer_addr, total, &work)) return s;
    if (tq_status_t s = device_span(handle, p.count_addr, static_cast<uint64_t>(p.channels), &counts)) return s;
    // The peaks overwrite the input, so the maps are searched in the work copy.
    std::copy(maps, maps + total, work);

    std::vector<float> scores;
    std::vector<int32_t> indices;
    for (int c = 0; c < p.channels; ++c) {
        const float* m = work + c * plane;
        int found = 0;
        for (int y = 0; y < p.height && found < p.max_peak_num; ++y) {
            for (int x = 0; x < p.width && found < p.max_peak_num; ++x) {
                const float v = m[y * p.width + x];
                if (!(v > p.threshold)) continue;
                // A tie with any neighbour rejects both cells; edge cells compare only with the
                // neighbours that lie inside the map.
                if ((x > 0 && !(v > m[y * p.width + x - 1])) || (x + 1 < p.width && !(v > m[y * p.width + x + 1])) ||
                    (y > 0 && !(v > m[(y - 1) * p.width + x])) || (y + 1 < p.height && !(v > m[(y + 1) * p.width + x])))
                    continue;
                scores.push_back(v);
                indices.push_back(y * p.width + x);
                ++found;
            }
        }
        // scores grows across channels, so counts[c] is the running total of peaks in channels 0
        // to c rather than the channel's own number.
        counts[c] = static_cast<int32_t>(scores.size());
    }
    // Each score and each index takes one 4-byte slot, so n peaks need 2n of the input's total
    // floats. With total 100, 51 peaks need 102 slots and are refused.
    if (scores.size() * 2 > total) return TQ_ERR_RANGE;
    std::copy(scores.begin(), scores.end(), maps);
    std::copy(indices.begin(), indices.end(), reinterpret_cast<int32_t*>(maps + scores.size()));
    return TQ_SUCCESS;
}

}  // namespace tqemu::kernels
