#ifndef TQ_TQRT_H
#define TQ_TQRT_H

/* Network runtime of the emulated accelerator: loads tqmodel networks and runs them on one device. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tq/tq_types.h"
#include "tq/tqlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TQ_MAX_DIMS 8

/* Shape of up to TQ_MAX_DIMS dimensions. 36 bytes. */
typedef struct tq_tensor_shape {
    int dim_count;
    int dims[TQ_MAX_DIMS];
} tq_tensor_shape_t;

/* Tensor descriptor handed to launches: element type, shape, device memory. 72 bytes. */
typedef struct tq_tensor_s {
    tq_data_type_e dtype;
    tq_tensor_shape_t shape;
    tq_mem_desc_t device_mem;
    int store_mode; /* callers write 0 */
} tq_tensor_t;

/* Shapes of one stage: input_count input shapes and output_count output shapes. 16 bytes. */
typedef struct tq_network_stage {
    tq_tensor_shape_t* input_shapes;
    tq_tensor_shape_t* output_shapes;
} tq_network_stage_t;

/* Read-only record of one loaded network; owned by the runtime instance. */
typedef struct tq_network_info {
    const char* name;
    bool dynamic; /* any shape up to the per-dimension maximum over stages */
    int input_count;
    const char** input_names;
    tq_data_type_e* input_types;
    float* input_scales; /* an integer input holds round(v * scale) */
    int output_count;
    const char** output_names;
    tq_data_type_e* output_types;
    float* output_scales; /* an integer output q stands for q * scale */
    int stage_count;
    tq_network_stage_t* stages;
} tq_network_info_t;

/* Creates a runtime instance on the device of `handle` (which must outlive it); null on failure. */
TQ_API void* tqrt_create(tq_handle_t handle);
/* Releases the instance and every network info it handed out; null is ignored. */
TQ_API void tqrt_destroy(void* p_tqrt);

/* Loads every network of a tqmodel file; true when all joined the instance, false (nothing joins) otherwise. */
TQ_API bool tqrt_load_tqmodel(void* p_tqrt, const char* path);
/* Same for a tqmodel held in memory; the bytes are copied and need not outlive the call. */
TQ_API bool tqrt_load_tqmodel_data(void* p_tqrt, const void* data, size_t size);
/* Why the calling thread's last tqrt_load_tqmodel or tqrt_load_tqmodel_data call returned false: the text it
   logged after the source, naming the network, stage or tensor at fault and the problem (for example
   'network "det": stage 1: input "images": dimension: expected an integer in [1, 2147483647]'). Empty after a
   load that succeeded and before the thread's first load. Valid until the thread's next load call. */
TQ_API const char* tqrt_last_load_error(void);

/* Number of loaded networks; 0 for a null instance. */
TQ_API int tqrt_get_network_number(void* p_tqrt);
/* Sets *names to a malloc'ed array of the network names in load order (strings in the same block);
   the caller releases it with one free(). Sets null when there is nothing to return. */
TQ_API void tqrt_get_network_names(void* p_tqrt, const char*** names);
/* Info of the named network, owned by the instance and valid until tqrt_destroy; null for an unknown name. */
TQ_API const tq_network_info_t* tqrt_get_network_info(void* p_tqrt, const char* net_name);

/* Fills dtype, shape and store mode and allocates device memory of the tensor's byte size on the instance's
   device (release with tq_free_device); false on a bad type or shape or a failed allocation. */
TQ_API bool tqrt_tensor(tq_tensor_t* tensor, void* p_tqrt, tq_data_type_e dtype, tq_tensor_shape_t shape);
/* Element size times element count of the descriptor's shape; 0 for null or an invalid shape. */
TQ_API uint64_t tqrt_tensor_bytesize(const tq_tensor_t* tensor);

/* Runs the named network on caller device memory. Inputs are read by type, shape and device memory;
   outputs are written into the memory the output descriptors carry, and each output's shape is left in
   its descriptor. Returns false with a logged reason on any mismatch (type, shape, device, memory size).
   Runs synchronously on the calling thread; the two flags are accepted and ignored (callers pass true). */
TQ_API bool tqrt_launch_tensor_ex(void* p_tqrt, const char* net_name, const tq_tensor_t* input_tensors,
                                  int input_num, tq_tensor_t* output_tensors, int output_num, bool user_mem,
                                  bool using_thread);
/* Same, but the runtime allocates each output's device memory at the computed shape (the caller releases it
   with tq_free_device); on failure no output memory is left allocated. */
TQ_API bool tqrt_launch_tensor(void* p_tqrt, const char* net_name, const tq_tensor_t* input_tensors, int input_num,
                               tq_tensor_t* output_tensors, int output_num);

#ifdef __cplusplus
}
#endif

#endif
