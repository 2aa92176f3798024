#pragma once

#include <array>
#include <cstddef>

#include <tq/tqcv.h>

#include "image/descriptor.h"

namespace kova {

// Row strides of every plane of a created descriptor (0 for planes it lacks).
std::array<int, kMaxPlanes> descriptor_strides(const tq_image& img);

// Creates n slots in order with one geometry: all of them, or none with the first failure's status
// (the slots made before it are released again, so a half-made set never looks created).
int create_slots(tq_handle_t handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                 int* strides, tq_image* slots, std::size_t n);

// Detaches attached slots and destroys every created slot; memory is never freed here.
void release_slots(tq_image* slots, std::size_t n);

// Detaches the slots whose memory is attached.
void detach_slots(tq_image* slots, std::size_t n);

// True when any created slot uses memory attached by a caller.
bool any_attached(const tq_image* slots, std::size_t n);

// True when both descriptors have the same width, height, format and data type.
bool same_geometry(const tq_image& a, const tq_image& b);

}  // namespace kova
