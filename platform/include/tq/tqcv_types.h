#ifndef TQCV_TYPES_H
#define TQCV_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Callers may pass any int (unknown values scale with nearest neighbours); in C++ a fixed
   underlying type makes such values defined. */
typedef enum tqcv_resize_algorithm_
#ifdef __cplusplus
    : int
#endif
{
    TQCV_INTER_NEAREST = 0,
    TQCV_INTER_LINEAR = 1,
    TQCV_INTER_BICUBIC = 2,
} tqcv_resize_algorithm;

#ifdef __cplusplus
}
#endif

#endif
