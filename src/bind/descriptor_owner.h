#pragma once

#include "bind/registration.h"
#include "image/descriptor.h"
#include "cvwrapper/tqimage.h"

namespace kova::bind {

// After a read that created the caller's descriptor `image` (a Python object's; created before:
// `was_created`), the memory goes to a new image object that lives as long as the descriptor
// object, so dropping the descriptor frees it.
inline void own_new_descriptor(tq_image& image, bool was_created) {
    if (was_created || !descriptor_created(image)) return;
    py::handle target = py::detail::get_object_handle(&image, py::detail::get_type_info(typeid(tq_image)));
    if (!target) return;
    tq_image share = image;
    py::object owner = py::cast(TQImage(share));
    py::detail::keep_alive_impl(target, owner);
}

}  // namespace kova::bind
