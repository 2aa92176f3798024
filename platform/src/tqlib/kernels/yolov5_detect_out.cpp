/*
 * Decodes raw YOLOv5 head outputs into boxes, then suppresses them per class and writes the
 * records. For each anchor, a head holds 5 + class_num planes of h*w floats: box offsets x, y, w,
 * h, then objectness, then class logits. A cell becomes a box only when both its objectness and
 * its final score pass the threshold.
 */
#include "kernel_common.h"
#include "kernels.h"

namespace tqemu::kernels {

tq_status_t yolov5_detect_out(tq_handle_t handle, const tpu_kernel_yolov5_detect_out_params_t& p) {
    if (p.head_num < 1 || p.head_num > 8 || p.anchor_num < 1 || p.head_num * p.anchor_num > 64 ||
        p.class_num < 1 || p.limit < 0)
        return TQ_ERR_PARAM;
    const int features = 5 + p.class_num;
    std::vector<KernelBox> boxes;
    for (int k = 0; k < p.head_num; ++k) {
        const int h = p.head_hw[k][0];
        const int w = p.head_hw[k][1];
        const float stride = p.strides[k];
        if (h < 1 || w < 1 || !(stride > 0)) return TQ_ERR_PARAM;
        const uint64_t plane = static_cast<uint64_t>(h) * w;
        const float* head = nullptr;
        if (tq_status_t s = device_span(handle, p.input_addr[k], plane * p.anchor_num * features, &head)) return s;
        for (int a = 0; a < p.anchor_num; ++a) {
            const float* ch = head + static_cast<uint64_t>(a) * features * plane;
            const float anchor_w = p.anchors[(k * p.anchor_num + a) * 2];
            const float anchor_h = p.anchors[(k * p.anchor_num + a) * 2 + 1];
            for (uint64_t cell = 0; cell < plane; ++cell) {
                const float obj = logistic(ch[4 * plane + cell]);
                // logistic(best) is below 1, so the final score never exceeds obj. A cell that
                // fails here is skipped before the class scan.
                if (!(obj > p.conf_threshold)) continue;
                int cls = 0;
                float best = ch[5 * plane + cell];
                // Picks the largest raw logit. Since logistic is increasing, this is also the
                // largest class probability, and the first class wins a tie.
                for (int c = 1; c < p.class_num; ++c) {
                    const float v = ch[(5 + c) * plane + cell];
                    if (v > best) {
                        best = v;
                        cls = c;
                    }
                }
                const float score = obj * logistic(best);
                if (!(score > p.conf_threshold)) continue;
                // Cells run row by row: with w 5, cell 13 is column 3, row 2.
                const float gx = static_cast<float>(cell % w);
                const float gy = static_cast<float>(cell / w);
                const float sw = 2.0f * logistic(ch[2 * plane + cell]);
                const float sh = 2.0f * logistic(ch[3 * plane + cell]);
                // Centre = (2*sigmoid(t) - 0.5 + grid) * stride and size = (2*sigmoid(t))^2 *
                // anchor. With stride 8, gx 3 and sigmoid 0.5, the centre x is (1 - 0.5 + 3) * 8 =
                // 28 and the width equals the anchor width.
                boxes.push_back({cls, score, (2.0f * logistic(ch[cell]) - 0.5f + gx) * stride,
                                 (2.0f * logistic(ch[plane + cell]) - 0.5f + gy) * stride, sw * sw * anchor_w,
                                 sh * sh * anchor_h});
            }
        }
    }
    return write_records(handle, p.output_addr, p.count_addr,
                         suppress_per_class(std::move(boxes), p.nms_threshold, p.limit));
}

}  // namespace tqemu::kernels
