#pragma once

#include <tq/tqcv.h>

namespace kova {

// A descriptor is created exactly when its private part is set.
inline bool descriptor_created(const tq_image& img) { return img.image_private != nullptr; }
inline void mark_not_created(tq_image& img) { img.image_private = nullptr; }

// 0 x 0, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, not created.
inline tq_image empty_descriptor() {
    tq_image img{};
    img.width = 0;
    img.height = 0;
    img.image_format = FORMAT_BGR_PLANAR;
    img.data_type = DATA_TYPE_EXT_1N_BYTE;
    img.image_private = nullptr;
    return img;
}

// Most planes any format has; per-plane arrays are sized for it.
constexpr int kMaxPlanes = TQ_IMAGE_MAX_PLANES;

// Heaps 1 and 2 (bits 1 and 2): where the device keeps image memory.
constexpr int kImageHeapMask = 6;

}  // namespace kova
