/*
 * Numbers each tensor element type with a fixed code from 0 to 8, usable from C and C++.
 */
#ifndef TQ_TYPES_H
#define TQ_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Tensor element types. */
typedef enum tq_data_type_e {
    TQ_FLOAT32 = 0,
    TQ_FLOAT16 = 1,
    TQ_INT8 = 2,
    TQ_UINT8 = 3,
    TQ_INT16 = 4,
    TQ_UINT16 = 5,
    TQ_INT32 = 6,
    TQ_UINT32 = 7,
    TQ_BFLOAT16 = 8,
} tq_data_type_e;

#ifdef __cplusplus
}
#endif

#endif
