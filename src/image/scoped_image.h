#pragma once

#include <tq/tqcv.h>

namespace kova {

// A temporary descriptor that releases what it made (block, then descriptor) unless released.
class ScopedImage {
public:
    ScopedImage() = default;
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
    ~ScopedImage();

    // Creates the descriptor; the status of tq_image_create.
    int create(tq_handle_t handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
               int* strides);
    // Allocates one owned block with the given heap mask; the status of the allocation.
    int allocate(int heap_mask);
    bool created() const;
    tq_image& get() { return img_; }
    // Hands the descriptor and its block over to the caller.
    tq_image release();

private:
    tq_image img_{};
    bool allocated_ = false;
};

}  // namespace kova
