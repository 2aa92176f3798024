#pragma once

#include "tq/tq_kernel.h"

namespace tqemu::kernels {

// The built-in kernels; each checks its block and the device ranges it names.
tq_status_t yolov5_detect_out(tq_handle_t handle, const tpu_kernel_yolov5_detect_out_params_t& p);
tq_status_t yolov5_out_without_decode(tq_handle_t handle, const tpu_kernel_yolov5_out_without_decode_params_t& p);
tq_status_t openpose_part_nms(tq_handle_t handle, const tpu_kernel_openpose_part_nms_params_t& p);

}  // namespace tqemu::kernels
