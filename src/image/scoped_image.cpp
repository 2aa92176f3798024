/*
 * Owns a temporary image descriptor and, once allocated, its contiguous block. The destructor
 * frees the block before destroying the descriptor. release hands both over, so the destructor
 * then does nothing.
 */
#include "image/scoped_image.h"

#include <spdlog/spdlog.h>

#include "image/descriptor.h"

namespace kova {

ScopedImage::~ScopedImage() {
    if (allocated_) {
        // Free errors are logged, not thrown, because this runs in a destructor.
        if (int ret = tq_image_free_contiguous_mem(1, &img_)) SPDLOG_ERROR("tq_image_free_contiguous_mem err={}", ret);
    }
    if (descriptor_created(img_)) tq_image_destroy(img_);
}

int ScopedImage::create(tq_handle_t handle, int h, int w, tq_image_format_ext format,
                        tq_image_data_format_ext dtype, int* strides) {
    return tq_image_create(handle, h, w, format, dtype, &img_, strides);
}

int ScopedImage::allocate(int heap_mask) {
    const int ret = tq_image_alloc_contiguous_mem_heap_mask(1, &img_, heap_mask);
    // Only a successful allocation marks the block as owned, so a failed one is never freed.
    allocated_ = ret == 0;
    return ret;
}

bool ScopedImage::created() const { return descriptor_created(img_); }

tq_image ScopedImage::release() {
    tq_image out = img_;
    // Clearing both markers makes the destructor skip this descriptor.
    mark_not_created(img_);
    allocated_ = false;
    return out;
}

}  // namespace kova
