/*
 * Helpers over arrays of image descriptors ("slots") that share one geometry. create_slots makes
 * them in order and rolls back on failure. release_slots detaches caller memory before destroying
 * each created descriptor. descriptor_created decides which slots count everywhere, so a slot
 * marked not created is skipped by every helper.
 */
#include "image/image_slots.h"

namespace kova {

std::array<int, kMaxPlanes> descriptor_strides(const tq_image& img) {
    std::array<int, kMaxPlanes> strides{};
    tq_image_get_stride(img, strides.data());
    return strides;
}

int create_slots(tq_handle_t handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                 int* strides, tq_image* slots, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The failing slot is marked not created so later checks skip it, and only the i slots
        // made before it are released.
        if (int ret = tq_image_create(handle, h, w, format, dtype, &slots[i], strides)) {
            mark_not_created(slots[i]);
            release_slots(slots, i);
            return ret;
        }
    }
    return 0;
}

void detach_slots(tq_image* slots, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (descriptor_created(slots[i]) && tq_image_is_attached(slots[i])) tq_image_detach(slots[i]);
}

void release_slots(tq_image* slots, std::size_t n) {
    // Detaching first means destroy never runs on a descriptor still holding caller memory.
    detach_slots(slots, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!descriptor_created(slots[i])) continue;
        tq_image_destroy(slots[i]);
        mark_not_created(slots[i]);
    }
}

bool any_attached(const tq_image* slots, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (descriptor_created(slots[i]) && tq_image_is_attached(slots[i])) return true;
    return false;
}

// Strides are not compared.
bool same_geometry(const tq_image& a, const tq_image& b) {
    return a.width == b.width && a.height == b.height && a.image_format == b.image_format &&
           a.data_type == b.data_type;
}

}  // namespace kova
