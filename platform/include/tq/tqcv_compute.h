#ifndef TQ_TQCV_COMPUTE_H
#define TQ_TQCV_COMPUTE_H

/*
 * Numeric operations of the vision library (included by tq/tqcv.h): box suppression, image filters,
 * Fourier transforms and vector search. Conventions are documented in platform/README.md.
 *
 * Every call returns 0 on success and a non-zero tq_status_t otherwise. Device memory descriptors
 * pass by value and must lie on the handle's device; host pointers are the caller's buffers.
 */

#include <stdbool.h>

#include "tq/tq_api.h"
#include "tq/tqcv_ops.h"
#include "tq/tqlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One scored box: corners and score, five float32 values. */
typedef struct face_rect {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
} face_rect_t;

/* Greedy suppression by descending score (ties: lower index first); a box is dropped when its
 * intersection over union with a kept box exceeds `threshold`, areas being (x2-x1)*(y2-y1).
 * `output` receives the kept count (int32) followed by the kept boxes in keeping order, so it must
 * hold 4 + 20 * proposal_size bytes. */
/* The block that tqcv_nms writes: the kept count, then the kept boxes (room for all proposals). */
typedef struct tqcv_nms_result {
    int size;
    face_rect_t face_rect[1]; /* `size` boxes in all */
} tqcv_nms_result;

TQ_API tq_status_t tqcv_nms(tq_handle_t handle, tq_mem_desc_t input, int proposal_size, float threshold,
                            tq_mem_desc_t output);

/* Filters; each output without memory gets an allocation it owns. The blur and the Sobel
 * derivatives keep the input's size, format and data type (1N byte); the transposition exchanges
 * width and height. Sobel writes |derivative * scale + delta| saturated to 8 bits. */
TQ_API tq_status_t tqcv_image_gaussian_blur(tq_handle_t handle, tq_image input, tq_image output, int kw, int kh,
                                            float sigma_x, float sigma_y);
TQ_API tq_status_t tqcv_image_sobel(tq_handle_t handle, tq_image input, tq_image output, int dx, int dy, int ksize,
                                    float scale, float delta);
TQ_API tq_status_t tqcv_image_transpose(tq_handle_t handle, tq_image input, tq_image output);
/* output = saturate(input1 * alpha + input2 * beta + gamma); RGB or BGR planar, 1N byte, one size. */
TQ_API tq_status_t tqcv_image_add_weighted(tq_handle_t handle, tq_image input1, float alpha, tq_image input2,
                                           float beta, float gamma, tq_image output);

/* Fourier transforms on float32 device memory. A 1-D plan transforms `batch` rows of `len`
 * samples; a 2-D plan one rows x cols matrix. Forward is unscaled, the inverse scales by 1/N. */
typedef void* tqcv_fft_plan_t;
TQ_API tq_status_t tqcv_fft_1d_create_plan(tq_handle_t handle, int batch, int len, bool forward,
                                           tqcv_fft_plan_t* plan);
TQ_API tq_status_t tqcv_fft_2d_create_plan(tq_handle_t handle, int rows, int cols, bool forward,
                                           tqcv_fft_plan_t* plan);
TQ_API tq_status_t tqcv_fft_execute_real_input(tq_handle_t handle, tq_mem_desc_t input, tq_mem_desc_t output_real,
                                               tq_mem_desc_t output_imag, tqcv_fft_plan_t plan);
TQ_API tq_status_t tqcv_fft_execute(tq_handle_t handle, tq_mem_desc_t input_real, tq_mem_desc_t input_imag,
                                    tq_mem_desc_t output_real, tq_mem_desc_t output_imag, tqcv_fft_plan_t plan);
TQ_API tq_status_t tqcv_fft_destroy_plan(tq_handle_t handle, tqcv_fft_plan_t plan);

/* Window codes of the short-time transforms. */
enum { TQCV_STFT_WIN_HANN = 0, TQCV_STFT_WIN_HAMMING = 1, TQCV_STFT_WIN_RECT = 2 };
/* Padding codes: frames are centred, the signal padded by n_fft / 2 on both sides. */
enum { TQCV_STFT_PAD_CONSTANT = 0, TQCV_STFT_PAD_REFLECT = 1 };

/* Short-time transforms on host buffers (optional). stft: batch signals of L samples to batch x
 * (n_fft/2 + 1) x (L/hop + 1) one-sided bins by frames. istft: the inverse by overlap-add with
 * squared-window normalisation, batch x L samples. realInput: the imaginary input is ignored (stft)
 * or the output is the real signal of a Hermitian spectrum (istft); normalize scales by
 * 1/sqrt(n_fft) (stft) and undoes it (istft). */
TQCV_OPTIONAL tq_status_t tqcv_stft(tq_handle_t handle, float* input_real, float* input_imag, float* output_real,
                                    float* output_imag, int batch, int L, bool realInput, int pad_mode, int n_fft,
                                    int win_mode, int hop_len, bool normalize);
TQCV_OPTIONAL tq_status_t tqcv_istft(tq_handle_t handle, float* input_real, float* input_imag, float* output_real,
                                     float* output_imag, int batch, int L, bool realInput, int pad_mode, int n_fft,
                                     int win_mode, int hop_len, bool normalize);

/* Exact top-k search (optional). Results per query: similarities (squared L2 distances ascending,
 * or inner products descending) and int32 database indices; ties go to the lower index. The work
 * buffer is accepted for its size only; the trailing three values must be 1, 5, 5. */
TQCV_OPTIONAL tq_status_t tqcv_faiss_indexflatL2(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                                 tq_mem_desc_t query_norm, tq_mem_desc_t database_norm,
                                                 tq_mem_desc_t buffer, tq_mem_desc_t sorted_similarity,
                                                 tq_mem_desc_t sorted_index, int vec_dims, int query_num,
                                                 int database_num, int topk, int transpose, int sort_cnt,
                                                 int sort_mode);
TQCV_OPTIONAL tq_status_t tqcv_faiss_indexflatIP(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                                 tq_mem_desc_t buffer, tq_mem_desc_t sorted_similarity,
                                                 tq_mem_desc_t sorted_index, int vec_dims, int query_num,
                                                 int database_num, int topk, int transpose, int sort_cnt,
                                                 int sort_mode);

/* Product quantisation (optional). vec_dims splits into slice_num sub-vectors of vec_dims/slice_num
 * values; centroids are slice-major: centroids[s][c][sub] (slice_num x centroids_num x sub floats),
 * centroids_num <= 256, one code byte per sub-vector. IP_metric 0 is squared L2 (smaller is
 * nearer), 1 inner product (larger is nearer). The SDC table is slice-major:
 * table[s][query code][database code]. */
TQCV_OPTIONAL tq_status_t tqcv_faiss_indexPQ_encode(tq_handle_t handle, tq_mem_desc_t vectors,
                                                    tq_mem_desc_t centroids, tq_mem_desc_t buffer_table,
                                                    tq_mem_desc_t codes, int encode_num, int vec_dims,
                                                    int slice_num, int centroids_num, int IP_metric);
TQCV_OPTIONAL tq_status_t tqcv_faiss_indexPQ_ADC(tq_handle_t handle, tq_mem_desc_t centroids, tq_mem_desc_t query,
                                                 tq_mem_desc_t database_codes, tq_mem_desc_t distances,
                                                 tq_mem_desc_t indices, int vec_dims, int slice_num,
                                                 int centroids_num, int database_num, int query_num, int topk,
                                                 int IP_metric);
TQCV_OPTIONAL tq_status_t tqcv_faiss_indexPQ_SDC(tq_handle_t handle, tq_mem_desc_t sdc_table,
                                                 tq_mem_desc_t query_codes, tq_mem_desc_t database_codes,
                                                 tq_mem_desc_t distances, tq_mem_desc_t indices, int slice_num,
                                                 int centroids_num, int database_num, int query_num, int topk,
                                                 int IP_metric);

#ifdef __cplusplus
}
#endif

#endif
