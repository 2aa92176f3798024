/*
 * Maps each plane of a created image that has memory from its device address to a host pointer
 * through the emulator, so pixels can be read and written directly.
 */
#include "plane_access.h"

#include "tq/emu_internal.h"

namespace tqcv_emu {

bool resolve_planes(tq_handle_t handle, const tq_image& image, char* planes[TQ_IMAGE_MAX_PLANES]) {
    const tq_image_private* p = created(image);
    if (p == nullptr || p->binding == Binding::kNone) return false;
    for (int i = 0; i < p->planes; ++i) {
        void* host = nullptr;
        // Each plane is resolved over its recorded byte size. A failure partway returns false, and
        // the entries already written stay in `planes`.
        if (tqemu_resolve(handle, p->mem[i].u.device.device_addr, static_cast<unsigned long long>(p->sizes[i]),
                          &host) != TQ_SUCCESS) {
            return false;
        }
        planes[i] = static_cast<char*>(host);
    }
    return true;
}

}  // namespace tqcv_emu
