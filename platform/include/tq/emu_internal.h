#ifndef TQ_EMU_INTERNAL_H
#define TQ_EMU_INTERNAL_H

/*
 * Internal API of the emulated device for the sibling platform libraries (network runtime,
 * vision library, TPU kernels). Not for kova: kova only sees the device library's calls.
 *
 * Device memory is emulated by host backing stores; a device address is never a host pointer.
 * These calls turn a checked device range into the host pointer of its backing store so that
 * emulated device work can run on the CPU.
 */

#include <stdbool.h>

#include "tq/tq_api.h"
#include "tq/tqlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Resolves the device range [device_addr, device_addr + size) to the host pointer of its backing
 * store. Fails (non-zero, *host untouched) when the handle is not open, the address is not on the
 * handle's device, or the range does not lie inside one live allocation. The pointer stays valid
 * while that allocation lives: freeing device memory that work is still using is the caller's bug,
 * as on a real device. Host mappings are not involved (device work sees the device side only).
 */
TQ_API tq_status_t tqemu_resolve(tq_handle_t handle, unsigned long long device_addr, unsigned long long size,
                                 void** host);

/*
 * Resolves a memory descriptor: device memory as tqemu_resolve over its whole size, system memory
 * (TQ_MEM_TYPE_SYSTEM) to its system address (which must not be null).
 */
TQ_API tq_status_t tqemu_resolve_mem(tq_handle_t handle, tq_mem_desc_t mem, void** host);

/* Adds one launch that took `elapsed_ns` and ended now to the handle's device: launch counter,
 * accumulated TPU time (tq_get_profile) and the busy intervals behind the TPU utilisation. */
TQ_API tq_status_t tqemu_account_launch(tq_handle_t handle, unsigned long long elapsed_ns);

/* Adds `models` network models, with `streams` streams in all, that a tqmodel load on the handle's device compiled. */
TQ_API tq_status_t tqemu_account_compiles(tq_handle_t handle, unsigned long long models, unsigned long long streams);

/* True when an armed failure injection for `function` consumes one failure: the caller must then
 * fail its call with a non-zero status (TQ_ERR_INJECTED where it returns a tq_status_t). */
TQ_API bool tqemu_should_fail(const char* function);

/* True while tqemu_set_vpp_unsupported is switched on. */
TQ_API bool tqemu_vpp_unsupported(void);

#ifdef __cplusplus
}
#endif

#endif
