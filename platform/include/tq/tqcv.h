#ifndef TQ_TQCV_H
#define TQ_TQCV_H

/*
 * Vision library of the emulated accelerator: image descriptors in device memory, their memory,
 * copies between layouts, and base64 over memory descriptors. Image operations: tq/tqcv_ops.h;
 * suppression, filters, Fourier transforms and vector search: tq/tqcv_compute.h.
 *
 * Plane layouts (w width, h height, e element size of the data type, half(x) = (x + 1) / 2,
 * even(x) = x rounded up to even). Default (compact) row strides in bytes, rows per plane:
 *   YUV420P          3 planes: e*w x h, e*half(w) x half(h), e*half(w) x half(h)
 *   YUV422P          3 planes: e*w x h, e*half(w) x h, e*half(w) x h
 *   YUV444P          3 planes: e*w x h each
 *   NV12, NV21       2 planes: e*w x h, e*even(w) x half(h)
 *   NV16, NV61       2 planes: e*w x h, e*even(w) x h
 *   NV24             2 planes: e*w x h, 2*e*w x h
 *   RGB/BGR_PLANAR   1 plane:  e*w x 3h (the three colour planes follow each other)
 *   RGB/BGR_PACKED   1 plane:  3*e*w x h
 *   RGBP/BGRP_SEPARATE 3 planes: e*w x h each
 *   GRAY             1 plane:  e*w x h
 *   ARGB/ABGR_PACKED 1 plane:  4*e*w x h
 *   COMPRESSED       4 planes: luma e*w x h, chroma e*even(w) x half(h), and two row tables of
 *                    16 bytes per row, h rows and half(h) rows
 * A plane's byte size is its stride times its rows. Explicit strides replace the defaults; a zero
 * entry keeps the default, an entry below the default is refused.
 *
 * Calls return 0 on success and a non-zero tq_status_t otherwise unless said differently.
 */

#include <stdbool.h>

#include "tq/tq_api.h"
#include "tq/tqcv_types.h"
#include "tq/tqlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TQ_IMAGE_MAX_PLANES 4

typedef enum tq_image_format_ext_ {
    FORMAT_YUV420P = 0,
    FORMAT_YUV422P = 1,
    FORMAT_YUV444P = 2,
    FORMAT_NV12 = 3,
    FORMAT_NV21 = 4,
    FORMAT_NV16 = 5,
    FORMAT_NV61 = 6,
    FORMAT_NV24 = 7,
    FORMAT_RGB_PLANAR = 8,
    FORMAT_BGR_PLANAR = 9,
    FORMAT_RGB_PACKED = 10,
    FORMAT_BGR_PACKED = 11,
    FORMAT_RGBP_SEPARATE = 12,
    FORMAT_BGRP_SEPARATE = 13,
    FORMAT_GRAY = 14,
    FORMAT_COMPRESSED = 15,
    FORMAT_ARGB_PACKED = 17,
    FORMAT_ABGR_PACKED = 18,
} tq_image_format_ext;

typedef enum tq_image_data_format_ext_ {
    DATA_TYPE_EXT_FLOAT32 = 0,
    DATA_TYPE_EXT_1N_BYTE = 1,
    DATA_TYPE_EXT_4N_BYTE = 2,
    DATA_TYPE_EXT_1N_BYTE_SIGNED = 3,
    DATA_TYPE_EXT_4N_BYTE_SIGNED = 4,
} tq_image_data_format_ext;

/* The library's state of one image: device, geometry, planes and memory binding. */
struct tq_image_private;

/* Descriptor of one image; a value type. Copies share the private part and so name the same image;
 * the descriptor is created exactly while image_private is non-null. */
typedef struct tq_image {
    int width;
    int height;
    tq_image_format_ext image_format;
    tq_image_data_format_ext data_type;
    struct tq_image_private* image_private;
} tq_image;

/* Placement of a copy: the input lands at (start_x, start_y) of the output; with if_padding set the
 * rest of the output is filled with the padding colour. */
typedef struct tqcv_copy_request {
    int start_x;
    int start_y;
    unsigned char padding_r;
    unsigned char padding_g;
    unsigned char padding_b;
    int if_padding;
} tqcv_copy_request;

/* Descriptors. */
/* Creates *image on the handle's device without memory; strides (one per plane) may be null. */
TQ_API tq_status_t tq_image_create(tq_handle_t handle, int height, int width, tq_image_format_ext format,
                                   tq_image_data_format_ext data_type, tq_image* image, int* strides);
/* Releases the private part and memory the library allocated for this image alone; attached memory
 * stays with its owner; a contiguous block is freed with its last image. */
TQ_API tq_status_t tq_image_destroy(tq_image image);
/* The handle the image was created on, null when it is not created. */
TQ_API tq_handle_t tq_image_get_handle(tq_image* image);
/* Plane count, negative when the image is not created. */
TQ_API int tq_image_get_plane_num(tq_image image);
TQ_API tq_status_t tq_image_get_stride(tq_image image, int* strides);
TQ_API tq_status_t tq_image_get_byte_size(tq_image image, int* sizes);

/* Memory owned by the library. */
/* One allocation for all planes of the image, freed by tq_image_destroy. */
TQ_API tq_status_t tq_image_alloc_dev_mem(tq_image image, int heap_id);
TQ_API tq_status_t tq_image_alloc_dev_mem_heap_mask(tq_image image, int heap_mask);
/* One block holding the planes of `count` created images in order, with no gap between images. */
TQ_API tq_status_t tq_image_alloc_contiguous_mem(int count, tq_image* images, int heap_id);
TQ_API tq_status_t tq_image_alloc_contiguous_mem_heap_mask(int count, tq_image* images, int heap_mask);
/* Frees a block made by either contiguous allocation; the images must be exactly its images. */
TQ_API tq_status_t tq_image_free_contiguous_mem(int count, tq_image* images);
/* The one block behind `count` images that share one (allocated or attached). */
TQ_API tq_status_t tq_image_get_contiguous_device_mem(int count, tq_image* images, tq_mem_desc_t* mem);

/* Memory owned by the caller. */
/* Binds one descriptor per plane; each must be device memory of the image's device that holds the plane. */
TQ_API tq_status_t tq_image_attach(tq_image image, tq_mem_desc_t* planes);
/* Binds one caller block to `count` images, split as a contiguous allocation would be. */
TQ_API tq_status_t tq_image_attach_contiguous_mem(int count, tq_image* images, tq_mem_desc_t mem);
/* Unbinds attached memory without freeing it; fails when nothing is attached. */
TQ_API tq_status_t tq_image_detach(tq_image image);
/* True when caller memory is attached (library-owned memory does not count). */
TQ_API bool tq_image_is_attached(tq_image image);

/* Memory access. */
/* One descriptor per plane; fails when no memory is bound. */
TQ_API tq_status_t tq_image_get_device_mem(tq_image image, tq_mem_desc_t* planes);
/* Copies each plane's byte size from host_planes[i] to the plane. */
TQ_API tq_status_t tq_image_copy_host_to_device(tq_image image, void** host_planes);

/* Copies every plane of src into dst (same size, format and data type) row by row, across strides. */
TQ_API tq_status_t tqcv_width_align(tq_handle_t handle, tq_image src, tq_image dst);
/* Copies input into output at the request's start position (same format and data type; the input
 * must fit, TQ_ERR_RANGE otherwise); with padding the rest of the output gets the padding colour
 * (tq/tqcv_ops.h's colour rules). Every format but the compressed one and the 4N types; YUV start
 * positions and sizes on the chroma grid. An output without memory gets its own. */
TQ_API tq_status_t tqcv_image_copy_to(tq_handle_t handle, tqcv_copy_request request, tq_image input,
                                      tq_image output);

/* Standard padded base64 over memory descriptors (device or system memory).
 * lengths[0] is the input length; on success lengths[1] is the output length. The encoder writes
 * 4 * ((lengths[0] + 2) / 3) bytes; the decoder needs lengths[0] to be a multiple of 4 and writes
 * at most lengths[0] / 4 * 3 bytes, refusing characters outside the alphabet and misplaced padding. */
TQ_API tq_status_t tqcv_base64_enc(tq_handle_t handle, tq_mem_desc_t src, tq_mem_desc_t dst,
                                   unsigned long long* lengths);
TQ_API tq_status_t tqcv_base64_dec(tq_handle_t handle, tq_mem_desc_t src, tq_mem_desc_t dst,
                                   unsigned long long* lengths);

#ifdef __cplusplus
}
#endif

#include "tq/tqcv_ops.h"
#include "tq/tqcv_compute.h"

#endif
