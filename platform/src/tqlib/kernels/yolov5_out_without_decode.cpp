/*
 * Filters decoded YOLOv5 rows, each holding cx, cy, w, h, objectness and box_len - 5 class scores.
 * It keeps the rows whose objectness times their best class score exceeds the threshold, then
 * suppresses them per class and writes the records.
 */
#include "kernel_common.h"
#include "kernels.h"

namespace tqemu::kernels {

tq_status_t yolov5_out_without_decode(tq_handle_t handle, const tpu_kernel_yolov5_out_without_decode_params_t& p) {
    if (p.box_count < 1 || p.box_len < 6 || p.limit < 0) return TQ_ERR_PARAM;
    const float* rows = nullptr;
    if (tq_status_t s = device_span(handle, p.input_addr, static_cast<uint64_t>(p.box_count) * p.box_len, &rows))
        return s;
    std::vector<KernelBox> boxes;
    for (int i = 0; i < p.box_count; ++i) {
        const float* r = rows + static_cast<uint64_t>(i) * p.box_len;
        int cls = 0;
        // Compares the stored values without any logistic. A box_len of at least 6 guarantees that
        // class 0 exists, and the first maximum wins a tie.
        for (int c = 1; c < p.box_len - 5; ++c)
            if (r[5 + c] > r[5 + cls]) cls = c;
        const float score = r[4] * r[5 + cls];
        if (score > p.conf_threshold) boxes.push_back({cls, score, r[0], r[1], r[2], r[3]});
    }
    return write_records(handle, p.output_addr, p.count_addr,
                         suppress_per_class(std::move(boxes), p.nms_threshold, p.limit));
}

}  // namespace tqemu::kernels
