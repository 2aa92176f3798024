#ifndef TQ_TQLIB_H
#define TQ_TQLIB_H

/* Device library of the emulated accelerator: devices, memory, copies, queries. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tq/tq_api.h"
#include "tq/tq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 is success; every failure is non-zero. */
typedef enum tq_status_ {
    TQ_SUCCESS = 0,
    TQ_ERR_PARAM = 1,
    TQ_ERR_DEVICE = 2,
    TQ_ERR_NOMEM = 3,
    TQ_ERR_RANGE = 4,
    TQ_ERR_BUSY = 5,
    TQ_ERR_NOT_SUPPORTED = 6,
    TQ_ERR_INJECTED = 7,
    TQ_ERR_INTERNAL = 8,
} tq_status_t;

/* One opened context on a device; every request opens a new one. */
typedef struct tq_context* tq_handle_t;

typedef enum tq_mem_type_ {
    TQ_MEM_TYPE_DEVICE = 0,
    TQ_MEM_TYPE_SYSTEM = 1,
} tq_mem_type_t;

/* Describes device memory (64-bit address, not a host pointer) or host memory. 24 bytes. */
typedef struct tq_mem_desc {
    union {
        struct {
            unsigned long long device_addr;
            unsigned int reserved;
            int dmabuf_fd;
        } device;
        struct {
            void* system_addr;
            unsigned int reserved0;
            int reserved1;
        } system;
    } u;
    struct {
        unsigned int mem_type : 3;
        unsigned int gmem_heapid : 3;
        unsigned int reserved : 26;
    } flags;
    unsigned int size;
} tq_mem_desc_t;
typedef tq_mem_desc_t tq_device_mem_t;

/* Device statistics; memory in MiB. */
typedef struct tq_dev_stat {
    int mem_total;
    int mem_used;
    int tpu_util;
} tq_dev_stat_t;

/* Miscellaneous information: host mode at byte 0 (0 is PCIe), chip id at byte 40. */
typedef struct tq_misc_info {
    int pcie_soc_mode;
    int ddr_ecc_enable;
    long long ddr0a_size;
    long long ddr0b_size;
    long long ddr1_size;
    long long ddr2_size;
    unsigned int chipid;
    unsigned int reserved[7];
} tq_misc_info_t;

/* Profile record (56 bytes); tpu_process_time accumulates launch time in microseconds. */
typedef struct tq_profile {
    unsigned long long cdma_in_time;
    unsigned long long cdma_in_counter;
    unsigned long long cdma_out_time;
    unsigned long long cdma_out_counter;
    unsigned long long tpu_process_time;
    unsigned long long sent_api_counter;
    unsigned long long completed_api_counter;
} tq_profile_t;

/* Devices. */
TQ_API tq_status_t tq_dev_query(int devid);
TQ_API tq_status_t tq_dev_request(tq_handle_t* handle, int devid);
TQ_API void tq_dev_free(tq_handle_t handle);
TQ_API tq_status_t tq_dev_getcount(int* count);
TQ_API int tq_get_devid(tq_handle_t handle);

/* Queries. */
TQ_API tq_status_t tq_get_board_name(tq_handle_t handle, char* name /* 40 bytes */);
TQ_API tq_status_t tq_get_sn(tq_handle_t handle, char* sn /* 18 bytes */);
TQ_API tq_status_t tq_get_chipid(tq_handle_t handle, unsigned int* chipid);
TQ_API tq_status_t tq_get_board_temp(tq_handle_t handle, unsigned int* temp);
TQ_API tq_status_t tq_get_chip_temp(tq_handle_t handle, unsigned int* temp);
TQ_API tq_status_t tq_get_stat(tq_handle_t handle, tq_dev_stat_t* stat);
TQ_API tq_status_t tq_get_misc_info(tq_handle_t handle, tq_misc_info_t* info);
TQ_API tq_status_t tq_get_profile(tq_handle_t handle, tq_profile_t* profile);

/* Device memory. */
TQ_API tq_status_t tq_malloc_device_byte(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int size);
TQ_API tq_status_t tq_malloc_device_byte_heap_mask(tq_handle_t handle, tq_mem_desc_t* mem, int heap_mask,
                                                   unsigned int size);
TQ_API void tq_free_device(tq_handle_t handle, tq_mem_desc_t mem);

/* Descriptors. */
TQ_API tq_mem_desc_t tq_mem_from_device(unsigned long long device_addr, unsigned int size);
TQ_API void tq_set_device_mem(tq_mem_desc_t* mem, unsigned int size, unsigned long long device_addr);
TQ_API tq_mem_desc_t tq_mem_from_system(void* system_addr);
TQ_API unsigned long long tq_mem_get_device_addr(tq_mem_desc_t mem);
TQ_API unsigned int tq_mem_get_device_size(tq_mem_desc_t mem);

/* Host mappings are shadow buffers: flush publishes host writes, invalidate fetches device writes. */
TQ_API tq_status_t tq_mem_mmap_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned long long* vmem);
TQ_API tq_status_t tq_mem_unmap_device_mem(tq_handle_t handle, void* vmem, unsigned int size);
TQ_API tq_status_t tq_mem_flush_device_mem(tq_handle_t handle, tq_mem_desc_t* mem);
TQ_API tq_status_t tq_mem_flush_partial_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int offset,
                                                   unsigned int len);
TQ_API tq_status_t tq_mem_invalidate_device_mem(tq_handle_t handle, tq_mem_desc_t* mem);
TQ_API tq_status_t tq_mem_invalidate_partial_device_mem(tq_handle_t handle, tq_mem_desc_t* mem, unsigned int offset,
                                                        unsigned int len);

/* Copies; sizes and offsets in bytes unless said otherwise. */
TQ_API tq_status_t tq_memcpy_s2d(tq_handle_t handle, tq_mem_desc_t dst, void* src);
TQ_API tq_status_t tq_memcpy_d2s(tq_handle_t handle, void* dst, tq_mem_desc_t src);
TQ_API tq_status_t tq_memcpy_s2d_partial(tq_handle_t handle, tq_mem_desc_t dst, void* src, unsigned int size);
TQ_API tq_status_t tq_memcpy_d2s_partial(tq_handle_t handle, void* dst, tq_mem_desc_t src, unsigned int size);
TQ_API tq_status_t tq_memcpy_s2d_partial_offset(tq_handle_t handle, tq_mem_desc_t dst, void* src, unsigned int size,
                                                unsigned int offset);
TQ_API tq_status_t tq_memcpy_d2s_partial_offset(tq_handle_t handle, void* dst, tq_mem_desc_t src, unsigned int size,
                                                unsigned int offset);
TQ_API tq_status_t tq_memcpy_d2d_byte(tq_handle_t handle, tq_mem_desc_t dst, size_t dst_offset, tq_mem_desc_t src,
                                      size_t src_offset, size_t size);
/* Strides and count in elements of `format_size` bytes. */
TQ_API tq_status_t tq_memcpy_d2d_stride(tq_handle_t handle, tq_mem_desc_t dst, int dst_stride, tq_mem_desc_t src,
                                        int src_stride, int count, int format_size);
TQ_API tq_status_t tq_memcpy_c2c(tq_handle_t src_handle, tq_handle_t dst_handle, tq_mem_desc_t src,
                                 tq_mem_desc_t dst, bool force_dst_cdma);
/* Fills the whole memory with the 1-, 2- or 4-byte value. */
TQ_API tq_status_t tq_memset_device_ext(tq_handle_t handle, void* value, int mode, tq_mem_desc_t mem);

/* Waits for the work the calling thread launched on the device. */
TQ_API tq_status_t tq_thread_sync(tq_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif
