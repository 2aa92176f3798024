// Image descriptors: creation, destruction and geometry queries.

#include <climits>
#include <memory>

#include "image_layout.h"
#include "image_private.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace tqcv_emu {

// Only a block the library allocated is freed here. tq_image_free_contiguous_mem clears owned
// after freeing, so the destructor does not free that memory a second time.
Block::~Block() {
    if (owned) {
        tq_free_device(handle, mem);
    }
}

// Planes are laid out back to back: sizes 100, 25 and 25 starting at address A bind at A, A+100
// and A+125.
void bind_planes(tq_image_private* p, unsigned long long address, Binding binding) {
    for (int i = 0; i < p->planes; ++i) {
        p->mem[i] = tq_mem_from_device(address, static_cast<unsigned int>(p->sizes[i]));
        address += static_cast<unsigned long long>(p->sizes[i]);
    }
    p->binding = binding;
}

void leave_block(tq_image_private* p) {
    if (p->block) {
        {
            std::lock_guard<std::mutex> lock(p->block->mutex);
            for (auto& member : p->block->members) {
                // The slot is set to null rather than erased, so the remaining members keep their
                // positions and group_block no longer matches the old group.
                if (member == p) member = nullptr;
            }
        }
        p->block.reset();  // may free an owned block with its last image
    }
    for (auto& m : p->mem) m = tq_mem_desc_t{};
    p->binding = Binding::kNone;
}

}  // namespace tqcv_emu

extern "C" {

tq_status_t tq_image_create(tq_handle_t handle, int height, int width, tq_image_format_ext format,
                            tq_image_data_format_ext data_type, tq_image* image, int* strides) {
    TQCV_INJECTION_POINT();
    if (image == nullptr) return TQ_ERR_PARAM;
    if (tq_get_devid(handle) < 0) return TQ_ERR_DEVICE;
    ImageLayout layout;
    if (!image_layout(format, data_type, width, height, &layout)) return TQ_ERR_PARAM;

    // The unique_ptr frees the private part on every early return; it is handed to the caller only
    // once all checks pass.
    auto p = std::make_unique<tq_image_private>();
    p->handle = handle;
    p->planes = layout.planes;
    long long total = 0;
    for (int i = 0; i < layout.planes; ++i) {
        long long stride = layout.row_bytes[i];
        // A zero or absent stride takes the compact row size; a given stride shorter than that row
        // is refused.
        if (strides != nullptr && strides[i] != 0) {
            if (strides[i] < layout.row_bytes[i]) return TQ_ERR_PARAM;
            stride = strides[i];
        }
        const long long size = stride * layout.rows[i];
        // Strides and plane sizes are stored as int, and the total is later allocated as an
        // unsigned int, which is why both this limit and the UINT_MAX check below exist.
        if (stride > INT_MAX || size > INT_MAX) return TQ_ERR_PARAM;
        p->strides[i] = static_cast<int>(stride);
        p->rows[i] = static_cast<int>(layout.rows[i]);
        p->sizes[i] = static_cast<int>(size);
        total += size;
    }
    if (total > static_cast<long long>(UINT_MAX)) return TQ_ERR_PARAM;
    p->total_size = total;
    image->width = width;
    image->height = height;
    image->image_format = format;
    image->data_type = data_type;
    image->image_private = p.release();
    return TQ_SUCCESS;
}

tq_status_t tq_image_destroy(tq_image image) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr) return TQ_ERR_PARAM;
    // An owned allocation is freed here, while the memory of a block is freed by leave_block only
    // when this image was its last member.
    if (p->binding == Binding::kOwned) {
        tq_free_device(p->handle, p->owned_mem);
    }
    leave_block(p);
    delete p;
    return TQ_SUCCESS;
}

tq_handle_t tq_image_get_handle(tq_image* image) {
    if (image == nullptr || image->image_private == nullptr) return nullptr;
    return image->image_private->handle;
}

int tq_image_get_plane_num(tq_image image) {
    // The plane count is returned as an int, so failures come back as negated status codes.
    if (tqemu_should_fail(__func__)) return -TQ_ERR_INJECTED;
    tq_image_private* p = created(image);
    return p != nullptr ? p->planes : -TQ_ERR_PARAM;
}

tq_status_t tq_image_get_stride(tq_image image, int* strides) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || strides == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < p->planes; ++i) strides[i] = p->strides[i];
    return TQ_SUCCESS;
}

tq_status_t tq_image_get_byte_size(tq_image image, int* sizes) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || sizes == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < p->planes; ++i) sizes[i] = p->sizes[i];
    return TQ_SUCCESS;
}

}  // extern "C"
