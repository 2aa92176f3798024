#ifndef TQ_EMU_H
#define TQ_EMU_H

/*
 * Control API of the emulated accelerator: test seams to configure the emulated devices,
 * read their counters and inject failures. Plain C so that Python tests reach it through ctypes
 * (the functions live in libtqlib).
 *
 * Settings start from built-in defaults overlaid by the environment, read once when the library
 * is first used and again by tqemu_reset():
 *   TQEMU_DEVICES      device count, 1 to TQEMU_MAX_DEVICES (default 1)
 *   TQEMU_CHIP         chip generation of every device: TQ7310, TQ7310X, TQ7350, TR520AH (default TQ7310X)
 *   TQEMU_HOST_MODE    "pcie" or "soc" (default pcie)
 *   TQEMU_MEMORY       device memory budget in bytes, suffix K, M or G allowed (default 4G)
 *   TQEMU_BOARD_TEMP   board temperature in degrees Celsius (default 38)
 *   TQEMU_CHIP_TEMP    chip temperature in degrees Celsius (default 45)
 *   TQEMU_FILL_NEW_MEMORY  1: new device memory and host mappings start filled with the byte 0xCD
 *                      instead of zeros (default 0)
 * An unparsable value is ignored (the default stays) and reported once on standard error.
 *
 * Every setter returns 0 on success and -1 for an unknown device or an invalid value.
 */

#include "tq/tq_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TQEMU_MAX_DEVICES 16

typedef enum tqemu_host_mode_ {
    TQEMU_HOST_PCIE = 0,
    TQEMU_HOST_SOC = 1,
} tqemu_host_mode_t;

/* Counters of one device (or of all devices, see tqemu_get_counters); all are 64-bit. */
typedef struct tqemu_counters {
    long long open_contexts;    /* raw handles requested and not yet freed */
    long long live_allocations; /* device allocations not yet freed */
    long long live_bytes;       /* bytes of those allocations */
    long long live_mappings;    /* host mappings not yet unmapped */
    long long launches;         /* launches accounted since the last reset */
    long long tpu_time_us;      /* accumulated launch time in microseconds since the last reset */
    long long kept_bytes;       /* host blocks of freed memory kept for reuse (not live) */
    long long compiled_models;  /* network models compiled by tqmodel loads since the last reset */
    long long compiled_streams; /* streams of those models as compiled: one per network using a model, within
                                   the host's cores, so that their launches run side by side */
} tqemu_counters_t;

/* Restores the start-up settings (defaults overlaid by the environment), disarms every failure
 * injection, stops call counting and clears its counts, zeroes the launch and compile counters and drops the blocks kept for reuse; live contexts,
 * allocations and mappings stay. */
TQ_API void tqemu_reset(void);

/* Number of visible devices; devices beyond the count refuse requests but keep their live objects. */
TQ_API int tqemu_device_count(void);
TQ_API int tqemu_set_device_count(int count);

/* Sets chip id and board name from a generation name (TQ7310, TQ7310X, TQ7350, TR520AH). */
TQ_API int tqemu_set_generation(int devid, const char* generation);
/* Individual identity fields; the board name is cut to 39 and the serial to 17 characters. */
TQ_API int tqemu_set_chip_id(int devid, unsigned int chip_id);
TQ_API int tqemu_set_board_name(int devid, const char* board_name);
TQ_API int tqemu_set_serial(int devid, const char* serial);
TQ_API int tqemu_set_host_mode(int devid, int mode /* tqemu_host_mode_t */);
/* Memory budget in bytes; allocations beyond it fail with TQ_ERR_NOMEM. */
TQ_API int tqemu_set_memory_size(int devid, unsigned long long bytes);
TQ_API int tqemu_set_temperatures(int devid, unsigned int board_temp, unsigned int chip_temp);

/* Counters of device devid, or summed over all devices when devid is -1. */
TQ_API int tqemu_get_counters(int devid, tqemu_counters_t* counters);

/* Makes the next `count` calls of the named platform function (for example "tq_memcpy_s2d",
 * "tq_image_create") fail with a non-zero status; count 0 disarms it. */
TQ_API int tqemu_fail_next(const char* function, int count);

/* Makes the n-th next call of the named platform function fail once: the n - 1 calls before it pass,
 * the calls after it pass again; n 0 disarms it. Arming a function (here or with tqemu_fail_next)
 * replaces what was armed for it before. */
TQ_API int tqemu_fail_at(const char* function, int n);

/* Call counting, to enumerate the calls a piece of work makes (for example to fail each in turn):
 * with `on` non-zero the calls of every function that failure injection reaches are counted from
 * zero, failed ones included; with `on` zero counting stops and the counts stay readable.
 * tqemu_reset() stops counting and clears the counts. Off, it costs the platform calls nothing. */
TQ_API int tqemu_count_calls(int on);

/* Writes the counts as lines "function count\n" in name order into `buffer`, cut to `size` - 1 bytes
 * and NUL-terminated (nothing is written for a null buffer or size 0); returns the length of the
 * whole list without the NUL, so a first call with size 0 tells the size needed. */
TQ_API long long tqemu_get_call_counts(char* buffer, unsigned long long size);

/* With `on` non-zero every image-unit conversion (tqcv_image_vpp_convert*) answers 9, as for a
 * request the unit cannot do, so that callers take their fallback; tqemu_reset() turns it off. */
TQ_API int tqemu_set_vpp_unsupported(int on);

/* New memory is not cleared: a fresh block reads zeros, a block reused from freed memory holds what
 * its last user left. With `on` non-zero every new allocation and host mapping of every device starts
 * filled with the byte 0xCD instead, so that a caller relying on zeros it did not write shows;
 * tqemu_reset() returns to TQEMU_FILL_NEW_MEMORY. */
TQ_API int tqemu_set_fill_new_memory(int on);

#ifdef __cplusplus
}
#endif

#endif
