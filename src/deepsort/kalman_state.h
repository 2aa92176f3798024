#pragma once

#include <array>

// Kalman state of one box track: mean (cx, cy, a, h, vx, vy, va, vh) and the
// row-major 8x8 covariance. Fixed-size so tracks copy without allocating.
struct KalmanState {
    std::array<float, 8> mean{};
    std::array<float, 64> covariance{};
};

// The xyah box of a tlwh box: centre x, centre y, width / height, height.
inline std::array<float, 4> tlwh_to_xyah(const float* tlwh) {
    const float w = tlwh[2];
    const float h = tlwh[3];
    return {tlwh[0] + w * 0.5f, tlwh[1] + h * 0.5f, w / h, h};
}

// The tlwh box of a state: w = a * h, left = cx - w / 2, top = cy - h / 2.
inline std::array<float, 4> state_tlwh(const KalmanState& s) {
    const float h = s.mean[3];
    const float w = s.mean[2] * h;
    return {s.mean[0] - w / 2, s.mean[1] - h / 2, w, h};
}
