#pragma once

#include "image_private.h"

namespace tqcv_emu {

// Host pointers of the backing stores of every plane of a created image with memory, resolved on
// `handle` (which must be on the image's device); false when any plane cannot be resolved.
bool resolve_planes(tq_handle_t handle, const tq_image& image, char* planes[TQ_IMAGE_MAX_PLANES]);

}  // namespace tqcv_emu
