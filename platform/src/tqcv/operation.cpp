/*
 * Gives image operations the surfaces they draw through. surface checks that the image exists and
 * the device is valid before mapping it; surfaces maps the input, then gives the output memory
 * before mapping it.
 */
#include "operation.h"

namespace tqcv_emu {

tq_status_t surface(tq_handle_t handle, const tq_image& image, Surface* s) {
    if (created(image) == nullptr) return TQ_ERR_PARAM;
    if (tq_get_devid(handle) < 0) return TQ_ERR_DEVICE;
    return surface_of(handle, image, s) ? TQ_SUCCESS : TQ_ERR_RANGE;
}

tq_status_t surfaces(tq_handle_t handle, const tq_image& input, const tq_image& output, Surface* in, Surface* out) {
    if (created(input) == nullptr || created(output) == nullptr) return TQ_ERR_PARAM;
    if (tq_status_t s = surface(handle, input, in); s != TQ_SUCCESS) return s;
    // The output gets memory before it is mapped, so a fresh output image can be written.
    if (tq_status_t s = give_memory(output); s != TQ_SUCCESS) return s;
    return surface(handle, output, out);
}

}  // namespace tqcv_emu
