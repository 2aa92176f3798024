#pragma once

// Helpers shared by the built-in TPU kernels: checked access to device memory and
// the per-class suppression of the YOLOv5 kernels.

#include <cstdint>
#include <vector>

#include "tq/emu_internal.h"

namespace tqemu::kernels {

// Host pointer to `count` elements of T at a device address, checked against one allocation.
template <typename T>
tq_status_t device_span(tq_handle_t handle, uint64_t address, uint64_t count, T** out) {
    void* host = nullptr;
    const tq_status_t status = tqemu_resolve(handle, address, count * sizeof(T), &host);
    if (status == TQ_SUCCESS) *out = static_cast<T*>(host);
    return status;
}

// One detection in network input pixels.
struct KernelBox {
    int cls;
    float score;
    float cx, cy, w, h;
};

// Greedy suppression within each class, highest score first, at most `limit` kept.
std::vector<KernelBox> suppress_per_class(std::vector<KernelBox> boxes, float nms_threshold, int limit);

// Writes the records [0, class, score, cx, cy, w, h] and their count.
tq_status_t write_records(tq_handle_t handle, uint64_t output_addr, uint64_t count_addr,
                          const std::vector<KernelBox>& boxes);

inline float logistic(float x) { return 1.0f / (1.0f + __builtin_expf(-x)); }

}  // namespace tqemu::kernels
