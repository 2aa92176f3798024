#ifndef TQ_KERNEL_H
#define TQ_KERNEL_H

/*
 * TPU kernel module: post-processing functions that run on the device and are
 * launched by name with a parameter block. The functions are built into the
 * device library; loading a module takes its path as an identifier only.
 */

#include <stddef.h>
#include <stdint.h>

#include "tq/tq_api.h"
#include "tq/tqlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tpu_kernel_module* tpu_kernel_module_t;
/* A function id; negative when the lookup failed. */
typedef int tpu_kernel_function_t;

/* The module known by `path` on the handle's device; null for a null path or a closed handle. */
TQ_API tpu_kernel_module_t tpu_kernel_load_module_file(tq_handle_t handle, const char* path);
/* Releases a loaded module; 0, or non-zero for an unknown module. */
TQ_API tq_status_t tpu_kernel_unload_module(tq_handle_t handle, tpu_kernel_module_t module);
/* The id of the named function of the module, or -1. */
TQ_API tpu_kernel_function_t tpu_kernel_get_function(tq_handle_t handle, tpu_kernel_module_t module,
                                                     const char* function);
/* Runs the function on the parameter block (`size` bytes at `args`); 0 on success. The block
   must have the function's exact size; every device range it names is checked. */
TQ_API tq_status_t tpu_kernel_launch(tq_handle_t handle, tpu_kernel_function_t function, void* args, size_t size);

/* Parameter blocks, little-endian with natural alignment; unused bytes are 0. */

/* "tpu_kernel_api_yolov5_detect_out": decodes raw YOLOv5 heads
   [anchor_num * (5 + class_num), h, w] of one image and suppresses overlaps per class. */
typedef struct tpu_kernel_yolov5_detect_out_params {
    uint64_t input_addr[8];
    uint64_t output_addr; /* records of 7 floats: [0, class, score, cx, cy, w, h] */
    uint64_t count_addr;  /* int32 record count */
    int32_t head_num;
    int32_t batch_num;
    int32_t head_hw[8][2];
    int32_t class_num;
    int32_t anchor_num;
    int32_t limit; /* at most this many records */
    float nms_threshold;
    float conf_threshold;
    float anchors[128];
    float strides[8];
    int32_t flag;
} tpu_kernel_yolov5_detect_out_params_t;

/* "tpu_kernel_api_yolov5_out_without_decode": suppresses decoded boxes
   [box_count, box_len] ([cx, cy, w, h, objectness, class scores...]) of one image. */
typedef struct tpu_kernel_yolov5_out_without_decode_params {
    uint64_t input_addr;
    uint64_t output_addr;
    uint64_t count_addr;
    int32_t batch_num;
    int32_t box_count;
    int32_t box_len;
    int32_t limit;
    float nms_threshold;
    float conf_threshold;
    int32_t flag;
    int32_t max_side; /* class separation offset */
} tpu_kernel_yolov5_out_without_decode_params_t;

/* "tpu_kernel_api_openpose_part_nms_postprocess": finds the peaks of each heat map
   [channels, height, width] above `threshold`, at most `max_peak_num` per channel. The
   counts are cumulative per channel; the scores (float) and then the flat indices y * width + x
   (int32) of all peaks are written over the start of the input. */
typedef struct tpu_kernel_openpose_part_nms_params {
    uint64_t input_addr;
    uint64_t count_addr;
    uint64_t buffer_addr; /* work memory of channels * height * width floats */
    int32_t channels;
    int32_t height;
    int32_t width;
    int32_t max_peak_num;
    float threshold;
    int32_t padding;
} tpu_kernel_openpose_part_nms_params_t;

#ifdef __cplusplus
}

static_assert(sizeof(tpu_kernel_yolov5_detect_out_params_t) == 720, "detect_out block layout");
static_assert(offsetof(tpu_kernel_yolov5_detect_out_params_t, head_hw) == 88, "detect_out block layout");
static_assert(offsetof(tpu_kernel_yolov5_detect_out_params_t, anchors) == 172, "detect_out block layout");
static_assert(offsetof(tpu_kernel_yolov5_detect_out_params_t, strides) == 684, "detect_out block layout");
static_assert(offsetof(tpu_kernel_yolov5_detect_out_params_t, flag) == 716, "detect_out block layout");
static_assert(sizeof(tpu_kernel_yolov5_out_without_decode_params_t) == 56, "out_without_decode block layout");
static_assert(offsetof(tpu_kernel_yolov5_out_without_decode_params_t, max_side) == 52, "out_without_decode layout");
static_assert(sizeof(tpu_kernel_openpose_part_nms_params_t) == 48, "openpose block layout");
static_assert(offsetof(tpu_kernel_openpose_part_nms_params_t, threshold) == 40, "openpose block layout");
#endif

#endif
