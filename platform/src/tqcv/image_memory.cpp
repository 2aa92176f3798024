// Device memory of images: owned allocations, contiguous blocks and attached caller memory.

#include <climits>
#include <memory>

#include "image_private.h"
#include "surface.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

constexpr int kHeapCount = 3;
// A mask with one bit for each of the kHeapCount heaps, which is 7 for three heaps.
constexpr int kAnyHeap = (1 << kHeapCount) - 1;

// Heap ids 0, 1 and 2 give masks 1, 2 and 4; any other id gives 0, which callers refuse with
// TQ_ERR_PARAM.
int heap_mask_of_id(int heap_id) { return heap_id >= 0 && heap_id < kHeapCount ? 1 << heap_id : 0; }

tq_status_t alloc_single(tq_image image, int heap_mask) {
    tq_image_private* p = created(image);
    if (p == nullptr) return TQ_ERR_PARAM;
    if (p->binding != Binding::kNone) return TQ_ERR_BUSY;  // never leak or overwrite bound memory
    tq_mem_desc_t mem;
    // total_size was capped at UINT_MAX by tq_image_create, so the cast to unsigned int does not
    // truncate. On failure, nothing is bound.
    if (tq_status_t s = tq_malloc_device_byte_heap_mask(p->handle, &mem, heap_mask,
                                                        static_cast<unsigned int>(p->total_size));
        s != TQ_SUCCESS) {
        return s;
    }
    p->owned_mem = mem;
    // The allocation is kept in owned_mem so that tq_image_destroy can free it.
    bind_planes(p, mem.u.device.device_addr, Binding::kOwned);
    return TQ_SUCCESS;
}

// Checks that `count` distinct created images share one handle and have no memory (or, when
// `allow_attached`, only caller memory); sums their sizes.
tq_status_t check_group(int count, tq_image* images, unsigned long long* total, bool allow_attached) {
    if (count < 1 || images == nullptr) return TQ_ERR_PARAM;
    *total = 0;
    for (int i = 0; i < count; ++i) {
        tq_image_private* p = created(images[i]);
        if (p == nullptr) return TQ_ERR_PARAM;
        // Every image is compared with the first image's handle, so all of them must have been
        // created on the same handle.
        if (p->handle != images[0].image_private->handle) return TQ_ERR_DEVICE;
        if (p->binding != Binding::kNone && !(allow_attached && p->binding == Binding::kAttached)) {
            return TQ_ERR_BUSY;
        }
        // Duplicates are found by comparing each image with every earlier one, which is quadratic
        // in count.
        for (int j = 0; j < i; ++j) {
            if (images[j].image_private == p) return TQ_ERR_PARAM;  // one image twice
        }
        *total += static_cast<unsigned long long>(p->total_size);
    }
    // The sum is allocated or checked as a single unsigned int size, so a total above UINT_MAX is
    // refused.
    return *total > UINT_MAX ? TQ_ERR_PARAM : TQ_SUCCESS;
}

// Lays `count` images out one after the other in `block`.
void bind_group(int count, tq_image* images, const std::shared_ptr<Block>& block, Binding binding) {
    // Images follow each other with no gap: sizes 1000 and 600 starting at address A begin at A
    // and at A+1000.
    unsigned long long address = block->mem.u.device.device_addr;
    for (int i = 0; i < count; ++i) {
        tq_image_private* p = images[i].image_private;
        bind_planes(p, address, binding);
        p->block = block;
        block->members.push_back(p);  // the block is new and not yet shared
        address += static_cast<unsigned long long>(p->total_size);
    }
}

tq_status_t alloc_group(int count, tq_image* images, int heap_mask) {
    unsigned long long total = 0;
    if (tq_status_t s = check_group(count, images, &total, false); s != TQ_SUCCESS) return s;
    tq_handle_t handle = images[0].image_private->handle;
    tq_mem_desc_t mem;
    if (tq_status_t s = tq_malloc_device_byte_heap_mask(handle, &mem, heap_mask, static_cast<unsigned int>(total));
        s != TQ_SUCCESS) {
        return s;
    }
    // The block is owned, so it is freed when its last member leaves or through
    // tq_image_free_contiguous_mem.
    bind_group(count, images, std::make_shared<Block>(handle, mem, true), Binding::kContiguous);
    return TQ_SUCCESS;
}

// The block shared by exactly these `count` images, in this order; null otherwise.
Block* group_block(int count, tq_image* images) {
    if (count < 1 || images == nullptr || created(images[0]) == nullptr) return nullptr;
    Block* block = images[0].image_private->block.get();
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(block->mutex);
    // The member list keeps its length after images leave, so the count must match and every slot
    // must still hold the image at that position.
    if (block->members.size() != static_cast<size_t>(count)) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (block->members[i] == nullptr || block->members[i] != images[i].image_private) return nullptr;
    }
    return block;
}

}  // namespace

namespace tqcv_emu {

tq_status_t give_memory(const tq_image& image) {
    const tq_image_private* p = created(image);
    if (p == nullptr) return TQ_ERR_PARAM;
    // An unbound image gets its own allocation from any heap; an image that already has memory of
    // any kind is used as it is.
    return p->binding == Binding::kNone ? alloc_single(image, kAnyHeap) : TQ_SUCCESS;
}

}  // namespace tqcv_emu

extern "C" {

tq_status_t tq_image_alloc_dev_mem(tq_image image, int heap_id) {
    TQCV_INJECTION_POINT();
    const int mask = heap_mask_of_id(heap_id);
    return mask == 0 ? TQ_ERR_PARAM : alloc_single(image, mask);
}

tq_status_t tq_image_alloc_dev_mem_heap_mask(tq_image image, int heap_mask) {
    TQCV_INJECTION_POINT();
    return alloc_single(image, heap_mask);
}

tq_status_t tq_image_alloc_contiguous_mem(int count, tq_image* images, int heap_id) {
    TQCV_INJECTION_POINT();
    const int mask = heap_mask_of_id(heap_id);
    return mask == 0 ? TQ_ERR_PARAM : alloc_group(count, images, mask);
}

tq_status_t tq_image_alloc_contiguous_mem_heap_mask(int count, tq_image* images, int heap_mask) {
    TQCV_INJECTION_POINT();
    return alloc_group(count, images, heap_mask);
}

tq_status_t tq_image_free_contiguous_mem(int count, tq_image* images) {
    TQCV_INJECTION_POINT();
    Block* block = group_block(count, images);
    // Only a block allocated by the library can be freed this way, and only by passing all of its
    // images in their order.
    if (block == nullptr || !block->owned) return TQ_ERR_PARAM;
    // keep holds a reference so the block survives every leave_block call below and is destroyed
    // only when the function returns.
    std::shared_ptr<Block> keep = images[0].image_private->block;
    tq_free_device(block->handle, block->mem);
    // Clearing owned stops ~Block from freeing the same memory again.
    block->owned = false;
    for (int i = 0; i < count; ++i) {
        leave_block(images[i].image_private);
    }
    return TQ_SUCCESS;
}

tq_status_t tq_image_get_contiguous_device_mem(int count, tq_image* images, tq_mem_desc_t* mem) {
    TQCV_INJECTION_POINT();
    Block* block = group_block(count, images);
    if (block == nullptr || mem == nullptr) return TQ_ERR_PARAM;
    *mem = block->mem;
    return TQ_SUCCESS;
}

tq_status_t tq_image_attach(tq_image image, tq_mem_desc_t* planes) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || planes == nullptr) return TQ_ERR_PARAM;
    // Only unbound or already attached images can be attached; memory the library allocated must
    // be freed first.
    if (p->binding == Binding::kOwned || p->binding == Binding::kContiguous) return TQ_ERR_BUSY;
    // Every plane is checked before the image changes, so a refused attach leaves the old binding
    // in place. Each plane must be device memory at least as large as the plane and must resolve
    // through tqemu_resolve.
    for (int i = 0; i < p->planes; ++i) {
        void* host = nullptr;
        if (planes[i].flags.mem_type != TQ_MEM_TYPE_DEVICE || planes[i].size < static_cast<unsigned>(p->sizes[i]) ||
            tqemu_resolve(p->handle, planes[i].u.device.device_addr, static_cast<unsigned>(p->sizes[i]), &host) !=
                TQ_SUCCESS) {
            return TQ_ERR_RANGE;
        }
    }
    // leave_block first drops this image from any earlier attached block before the new per-plane
    // memory is stored.
    leave_block(p);
    for (int i = 0; i < p->planes; ++i) p->mem[i] = planes[i];
    p->binding = Binding::kAttached;
    return TQ_SUCCESS;
}

tq_status_t tq_image_attach_contiguous_mem(int count, tq_image* images, tq_mem_desc_t mem) {
    TQCV_INJECTION_POINT();
    unsigned long long total = 0;
    if (tq_status_t s = check_group(count, images, &total, true); s != TQ_SUCCESS) return s;
    void* host = nullptr;
    // The memory must be device memory covering the summed sizes, and this is checked before any
    // image is rebound.
    if (mem.flags.mem_type != TQ_MEM_TYPE_DEVICE || mem.size < total ||
        tqemu_resolve(images[0].image_private->handle, mem.u.device.device_addr, total, &host) != TQ_SUCCESS) {
        return TQ_ERR_RANGE;
    }
    for (int i = 0; i < count; ++i) leave_block(images[i].image_private);  // images with caller memory are re-attached
    // The block is not owned, so the caller's memory is never freed when its images leave it.
    bind_group(count, images, std::make_shared<Block>(images[0].image_private->handle, mem, false),
               Binding::kAttached);
    return TQ_SUCCESS;
}

tq_status_t tq_image_detach(tq_image image) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || p->binding != Binding::kAttached) return TQ_ERR_PARAM;
    // leave_block also clears the plane descriptors, so the image goes back to having no memory.
    leave_block(p);
    return TQ_SUCCESS;
}

bool tq_image_is_attached(tq_image image) {
    tq_image_private* p = created(image);
    return p != nullptr && p->binding == Binding::kAttached;
}

tq_status_t tq_image_get_device_mem(tq_image image, tq_mem_desc_t* planes) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    // An unbound image has no descriptors to return, so it is refused.
    if (p == nullptr || planes == nullptr || p->binding == Binding::kNone) return TQ_ERR_PARAM;
    for (int i = 0; i < p->planes; ++i) planes[i] = p->mem[i];
    return TQ_SUCCESS;
}

}  // extern "C"
