// The runtime's records are read by byte offset on 64-bit hosts; these layouts must not drift.
#include <cstddef>

#include "tq/tqrt.h"

// Every offset below assumes 8-byte pointers; on a smaller pointer size the pointer fields would
// shrink and the later offsets would move.
static_assert(sizeof(void*) == 8, "64-bit layouts");

static_assert(sizeof(tq_tensor_shape_t) == 36);
static_assert(offsetof(tq_tensor_shape_t, dim_count) == 0);
// A size of 36 leaves 32 bytes for dims after the 4-byte dim_count.
static_assert(offsetof(tq_tensor_shape_t, dims) == 4);

static_assert(sizeof(tq_tensor_t) == 72);
static_assert(offsetof(tq_tensor_t, dtype) == 0);
static_assert(sizeof(tq_data_type_e) == 4);
static_assert(offsetof(tq_tensor_t, shape) == 4);
// The shape ends at 4 + 36 = 40, so device_mem follows it with no padding, and 40 + 24 = 64 is
// where store_mode starts.
static_assert(offsetof(tq_tensor_t, device_mem) == 40);
static_assert(sizeof(tq_mem_desc_t) == 24);
static_assert(offsetof(tq_tensor_t, store_mode) == 64);

static_assert(sizeof(tq_network_stage_t) == 16);
static_assert(offsetof(tq_network_stage_t, input_shapes) == 0);
static_assert(offsetof(tq_network_stage_t, output_shapes) == 8);

static_assert(offsetof(tq_network_info_t, dynamic) == 8);
static_assert(sizeof(bool) == 1);
// dynamic is a 1-byte bool at 8, so three bytes of padding come before input_count at 12.
static_assert(offsetof(tq_network_info_t, input_count) == 12);
static_assert(offsetof(tq_network_info_t, input_names) == 16);
static_assert(offsetof(tq_network_info_t, input_types) == 24);
static_assert(offsetof(tq_network_info_t, input_scales) == 32);
// output_count sits at 40, and four bytes of padding follow so that output_names is 8-aligned at
// 48.
static_assert(offsetof(tq_network_info_t, output_count) == 40);
static_assert(offsetof(tq_network_info_t, output_names) == 48);
static_assert(offsetof(tq_network_info_t, output_types) == 56);
static_assert(offsetof(tq_network_info_t, output_scales) == 64);
static_assert(offsetof(tq_network_info_t, stage_count) == 72);
static_assert(offsetof(tq_network_info_t, stages) == 80);
