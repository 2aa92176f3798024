#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tq/tqcv.h"

namespace tqcv_emu {

// How device memory is bound to an image.
enum class Binding {
    kNone,
    kOwned,       // one allocation made for this image alone, freed when it is destroyed
    kContiguous,  // part of a block allocated for several images, freed with the block
    kAttached,    // caller memory (per plane, or part of an attached block), never freed here
};

// One device block shared by several images: allocated by the library or attached by a caller.
struct Block {
    Block(tq_handle_t handle, tq_mem_desc_t mem, bool owned) : handle(handle), mem(mem), owned(owned) {}
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    tq_handle_t handle;
    tq_mem_desc_t mem;
    bool owned;
    std::mutex mutex;  // guards `members`: images of one block may be released from several threads
    std::vector<const tq_image_private*> members;  // in image order; null once a member leaves
};

}  // namespace tqcv_emu

struct tq_image_private {
    tq_handle_t handle = nullptr;
    int planes = 0;
    int strides[TQ_IMAGE_MAX_PLANES] = {};
    int rows[TQ_IMAGE_MAX_PLANES] = {};
    int sizes[TQ_IMAGE_MAX_PLANES] = {};
    long long total_size = 0;
    tqcv_emu::Binding binding = tqcv_emu::Binding::kNone;
    tq_mem_desc_t mem[TQ_IMAGE_MAX_PLANES] = {};
    tq_mem_desc_t owned_mem = {};  // the allocation of Binding::kOwned
    std::shared_ptr<tqcv_emu::Block> block;
};

namespace tqcv_emu {

// Status shortcut for the failure injection of a vision-library entry point.
#define TQCV_INJECTION_POINT()              \
    do {                                    \
        if (tqemu_should_fail(__func__)) {  \
            return TQ_ERR_INJECTED;         \
        }                                   \
    } while (0)

// The private part of a created image, null otherwise.
inline tq_image_private* created(const tq_image& image) { return image.image_private; }

// Binds consecutive planes starting at `address`, each of its byte size.
void bind_planes(tq_image_private* p, unsigned long long address, Binding binding);

// Drops the image's share of its block (freeing an owned block with its last image) and unbinds it.
void leave_block(tq_image_private* p);

}  // namespace tqcv_emu
