#ifndef TQ_TQCV_OPS_H
#define TQ_TQCV_OPS_H

/*
 * Image operations of the vision library (included by tq/tqcv.h).
 *
 * Every operation runs synchronously on the emulated device and returns 0 on success, a non-zero
 * tq_status_t otherwise. An output descriptor that is created but has no device memory gets an
 * allocation owned by the descriptor (freed by tq_image_destroy). Inputs and outputs must be on the
 * handle's device. Colour conversions between YUV and RGB use one matrix everywhere: BT.601 limited
 * range (see platform/README.md).
 *
 * Record layouts are fixed (32-bit integers, fields in order).
 */

#include <stddef.h>

#include "tq/tq_api.h"
#include "tq/tqcv_types.h"
#include "tq/tqlib.h"
#include "tq/tqcv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of tqcv_image_vpp_convert* for requests the image unit cannot do (callers fall back). */
#define TQCV_VPP_UNSUPPORTED ((tq_status_t)9)

/* Optional functions are weak references for their callers, who test them for presence; the
 * library's own translation units define them normally. */
#if defined(TQCV_BUILDING_LIBRARY) || !defined(__GNUC__)
#define TQCV_OPTIONAL TQ_API
#else
#define TQCV_OPTIONAL TQ_API __attribute__((weak))
#endif

typedef struct tqcv_rect {
    int start_x;
    int start_y;
    int crop_w;
    int crop_h;
} tqcv_rect;

typedef struct tqcv_point {
    int x;
    int y;
} tqcv_point;

typedef struct tqcv_color {
    unsigned char r;
    unsigned char g;
    unsigned char b;
} tqcv_color;

typedef struct tqcv_resize_region {
    int start_x;
    int start_y;
    int in_width;
    int in_height;
    int out_width;
    int out_height;
} tqcv_resize_region;

/* One request serves every input of a tqcv_image_resize call: input i uses region i when there
 * are as many regions as inputs, else region 0. Only stretch_fit 1 is supported. */
typedef struct tqcv_resize_request {
    tqcv_resize_region* resize_img_attr;
    int roi_num;
    unsigned char stretch_fit;
    unsigned char padding_r;
    unsigned char padding_g;
    unsigned char padding_b;
    int interpolation; /* tqcv_resize_algorithm */
} tqcv_resize_request;

/* Window of the output that receives the scaled crop; with if_memset the rest gets the colour. */
typedef struct tqcv_padding_request {
    unsigned int dst_crop_stx;
    unsigned int dst_crop_sty;
    unsigned int dst_crop_w;
    unsigned int dst_crop_h;
    unsigned char padding_r;
    unsigned char padding_g;
    unsigned char padding_b;
    int if_memset;
} tqcv_padding_request;

/* y = alpha * x + beta per channel (channel order of the image's planes). */
typedef struct tqcv_linear_coeffs {
    float alpha_0;
    float beta_0;
    float alpha_1;
    float beta_1;
    float alpha_2;
    float beta_2;
} tqcv_linear_coeffs;

/* matrix_num 2x3 matrices (six floats each, row by row); each produces one output. */
typedef struct tqcv_affine_request {
    float* m;
    int matrix_num;
} tqcv_affine_request;

/* coordinate_num quadrilaterals, eight ints each: x0..x3 then y0..y3. The points are the input
 * positions of the output's top-left, top-right, bottom-left and bottom-right corners. */
typedef struct tqcv_perspective_request {
    int* coordinate;
    int coordinate_num;
} tqcv_perspective_request;

typedef enum tqcv_csc_type_ {
    TQCV_CSC_YCBCR2RGB_BT601 = 0,  /* limited range: the library's default matrix */
    TQCV_CSC_YPBPR2RGB_BT601 = 1,  /* full range */
    TQCV_CSC_USER_DEFINED = 2,     /* the matrix argument */
} tqcv_csc_type;

/* RGB = M * (Y, U, V) + offsets, for YUV inputs; offsets in 8-bit units. */
typedef struct tqcv_csc_matrix {
    float m[3][3];
    float offset[3];
} tqcv_csc_matrix;

/* Plane geometry of a created image. */
typedef struct tq_image_format_info {
    int plane_nb;
    tq_mem_desc_t plane_data[4]; /* zero when no memory is bound */
    int stride[4];               /* bytes */
    int width[4];                /* elements per row */
    int height[4];               /* rows */
    int image_format;            /* tq_image_format_ext */
    int default_stride;          /* 1 when every stride is the compact default */
} tq_image_format_info_t;

TQ_API tq_status_t tq_image_get_format_info(tq_image* image, tq_image_format_info_t* info);

/* Image unit (VPP): crop_rect[i] (null: the whole input) of the input, scaled to output i's size
 * and converted to its format and data type, for output_num outputs. Returns TQCV_VPP_UNSUPPORTED
 * for the requests listed in platform/README.md. */
TQ_API tq_status_t tqcv_image_vpp_convert(tq_handle_t handle, int output_num, tq_image input,
                                          tq_image* output, tqcv_rect* crop_rect,
                                          tqcv_resize_algorithm algorithm);
/* As tqcv_image_vpp_convert, the scaled crop written into padding[i]'s window of output i. */
TQ_API tq_status_t tqcv_image_vpp_convert_padding(tq_handle_t handle, int output_num, tq_image input,
                                                  tq_image* output, tqcv_padding_request* padding,
                                                  tqcv_rect* crop_rect, tqcv_resize_algorithm algorithm);
/* A 4:2:0 input (NV12, NV21, YUV420P; even size) converted to RGB at its own size as
 * tqcv_image_storage_convert converts it, then scaled with TQCV_INTER_LINEAR into padding's window of
 * an 8-bit planar RGB output as tqcv_image_vpp_convert_padding scales: the pixels of those two calls,
 * without the full-size picture. TQ_ERR_NOT_SUPPORTED for other requests. */
TQ_API tq_status_t tqcv_image_vpp_yuv_resize_padding(tq_handle_t handle, tq_image input, tq_image output,
                                                     tqcv_padding_request padding,
                                                     tqcv_resize_algorithm algorithm);
/* As tqcv_image_vpp_convert with the given YUV-to-RGB matrix (matrix read only for
 * TQCV_CSC_USER_DEFINED). */
TQ_API tq_status_t tqcv_image_vpp_csc_matrix_convert(tq_handle_t handle, int output_num, tq_image input,
                                                     tq_image* output, tqcv_csc_type csc_type,
                                                     tqcv_csc_matrix* matrix, tqcv_resize_algorithm algorithm,
                                                     tqcv_rect* crop_rect);

/* Tensor unit. Inputs and outputs are arrays of input_num descriptors. */
/* Region of input i scaled to output i (same format and data type; planar, packed, separate, gray). */
TQ_API tq_status_t tqcv_image_resize(tq_handle_t handle, int input_num, tqcv_resize_request* request,
                                     tq_image* input, tq_image* output);
/* Input i converted to output i's format and data type, same size. */
TQ_API tq_status_t tqcv_image_storage_convert(tq_handle_t handle, int image_num, tq_image* input,
                                              tq_image* output);
/* Output i = alpha * input i + beta per channel, in output i's data type (saturated); same size and
 * format (planar, separate or gray). */
TQ_API tq_status_t tqcv_image_convert_to(tq_handle_t handle, int input_num, tqcv_linear_coeffs coeffs,
                                         tq_image* input, tq_image* output);
/* YUV inputs to BGR planar outputs of the same size. */
TQ_API tq_status_t tqcv_image_yuv2bgr_ext(tq_handle_t handle, int image_num, tq_image* input,
                                          tq_image* output);
/* Planar RGB/BGR images (1N byte or float) into outputs of the same format and data type, which
 * keep their sizes. tqcv_image_warp_affine reads output pixel (x, y) from the input at
 * M * (x, y, 1); the OpenCV-like form takes M as the map from input to output positions, as
 * cv::warpAffine does. use_bilinear 0 is nearest neighbour. Positions outside the input read 0. */
TQ_API tq_status_t tqcv_image_warp_affine(tq_handle_t handle, int input_num, tqcv_affine_request* request,
                                          tq_image* input, tq_image* output, int use_bilinear);
TQ_API tq_status_t tqcv_image_warp_affine_similar_to_opencv(tq_handle_t handle, int input_num,
                                                            tqcv_affine_request* request, tq_image* input,
                                                            tq_image* output, int use_bilinear);
/* The quadrilateral of each request warped onto its whole output (planar RGB/BGR, 1N byte or float). */
TQ_API tq_status_t tqcv_image_warp_perspective_with_coordinate(tq_handle_t handle, int input_num,
                                                               tqcv_perspective_request* request,
                                                               tq_image* input, tq_image* output,
                                                               int use_bilinear);
/* Output i receives rectangle i of the input (same format and data type; each rectangle inside). */
TQ_API tq_status_t tqcv_image_crop(tq_handle_t handle, int crop_num, tqcv_rect* rects, tq_image input,
                                   tq_image* output);

/* Drawing, in place on 1N-byte images. Colours are RGB; on YUV and gray images they are drawn as
 * their BT.601 limited-range values. */
TQ_API tq_status_t tqcv_image_draw_rectangle(tq_handle_t handle, tq_image image, int rect_num,
                                             tqcv_rect* rects, int line_width, unsigned char r, unsigned char g,
                                             unsigned char b);
TQ_API tq_status_t tqcv_image_fill_rectangle(tq_handle_t handle, tq_image image, int rect_num,
                                             tqcv_rect* rects, unsigned char r, unsigned char g, unsigned char b);
TQ_API tq_status_t tqcv_image_put_text(tq_handle_t handle, tq_image image, const char* text,
                                       tqcv_point org, tqcv_color color, int thickness, float font_scale);
TQ_API tq_status_t tqcv_image_draw_lines(tq_handle_t handle, tq_image image, const tqcv_point* start,
                                         const tqcv_point* end, int line_num, tqcv_color color, int thickness);
/* Square points of side `length` centred on each point. */
TQCV_OPTIONAL tq_status_t tqcv_image_draw_point(tq_handle_t handle, tq_image image, int point_num,
                                                tqcv_point* points, int length, unsigned char r, unsigned char g,
                                                unsigned char b);
/* Pixelates each rectangle in 8x8 cells (is_expand: the rectangle grown to whole cells first). */
TQ_API tq_status_t tqcv_image_mosaic(tq_handle_t handle, int mosaic_num, tq_image image, tqcv_rect* rects,
                                     int is_expand);
/* Paints `color` where the bitmap is set, repeated into each rectangle (every rectangle has the
 * bitmap's size). Bitmap type 0: one byte per pixel (non-zero is set), `pitch` bytes per row;
 * type 1: one bit per pixel, most significant bit first, `pitch` bytes per row. */
TQ_API tq_status_t tqcv_image_watermark_repeat_superpose(tq_handle_t handle, tq_image image,
                                                         tq_mem_desc_t bitmap_mem, int bitmap_num, int bitmap_type,
                                                         int pitch, tqcv_rect* rects, tqcv_color color);
/* Blends ABGR-packed overlays (alpha byte first) onto an RGB-packed image inside their rectangles. */
TQCV_OPTIONAL tq_status_t tqcv_image_overlay(tq_handle_t handle, tq_image image, int overlay_num,
                                             tqcv_rect* rects, tq_image* overlay_images);

/* Hardware JPEG decoder: picture i of `num` is bytes[i] of sizes[i] bytes, decoded into dst[i],
 * which must not be created: it is created as FORMAT_YUV420P, FORMAT_YUV422P, FORMAT_YUV444P
 * (by the picture's chroma sampling) or FORMAT_GRAY, 1N byte, with memory it owns. Odd widths or
 * heights and other samplings are refused. `flags` must be 0. */
TQ_API tq_status_t tqcv_image_jpeg_dec(tq_handle_t handle, void** bytes, size_t* sizes, int num,
                                       tq_image* dst, int flags);

#ifdef __cplusplus
}
#endif

#endif
