// Descriptor lifecycle of the device image: create, allocate, reset, destroy, adopt.
#include <mutex>

#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include "image/descriptor.h"
#include "image/tqimage_cc.h"
#include "kova/status.h"

namespace kova {

namespace {

// The pixel buffer's reference count, or 0 for a matrix without a counted buffer.
int mat_refcount(const cv::Mat& mat) { return mat.u ? mat.u->refcount : 0; }

}  // namespace

// Starts with an empty descriptor, so destroy on a fresh object does nothing.
TQImage::TQImage_CC::TQImage_CC() : img(empty_descriptor()) {}

TQImage::TQImage_CC::~TQImage_CC() {
    // destroy throws only when freeing the block fails, and then need_to_free stays true.
    try {
        destroy();
    } catch (const std::exception& e) {
        // The block stays marked; it is never released twice.
        SPDLOG_ERROR("TQImage release failed: {}", e.what());
    }
}

void TQImage::TQImage_CC::create(Handle& handle, int h, int w, tq_image_format_ext format,
                                 tq_image_data_format_ext dtype, int* strides) {
    // Any earlier descriptor and its block are released before tq_image_create overwrites img.
    destroy();
    if (int ret = tq_image_create(handle.data(), h, w, format, dtype, &img, strides)) {
        // Keeps the failed descriptor out of destroy's tq_image_destroy call.
        mark_not_created(img);
        SPDLOG_ERROR("tq_image_create failed, tq_image_create() ret {}", ret);
        throw KovaTQImageError("TQImage create() failed!");
    }
    // The image keeps a share of the handle, and a copy that get_handle returns.
    handle_holder = handle.shaptr();
    handle_ = handle;
}

void TQImage::TQImage_CC::allocate() {
    // Allocates for this single image; need_to_free is set only on success, so a failed call
    // leaves nothing for destroy to free.
    if (int ret = tq_image_alloc_contiguous_mem_heap_mask(1, &img, 6)) {
        SPDLOG_ERROR("allocate failed, tq_image_alloc_contiguous_mem_heap_mask() ret {}", ret);
        throw KovaTQImageError("TQImage allocate() failed!");
    }
    need_to_free = true;
}

void TQImage::TQImage_CC::reset(int w, int h) {
    // The same size keeps descriptor and memory unchanged; width comes first here, so a 1920 by
    // 1080 image returns at once for reset(1920, 1080).
    if (w == img.width && h == img.height) return;
    // Read before destroy, which marks the descriptor not created.
    tq_handle_t raw = tq_image_get_handle(&img);
    destroy();
    // Without a device the image stays destroyed.
    if (!raw) return;
    const tq_image_format_ext format = img.image_format;
    const tq_image_data_format_ext dtype = img.data_type;
    // Only the descriptor is rebuilt, with no strides and no memory; need_to_free stays false
    // until allocate is called.
    if (int ret = tq_image_create(raw, h, w, format, dtype, &img, nullptr)) {
        mark_not_created(img);
        SPDLOG_ERROR("tq_image_create failed, tq_image_create() ret {}", ret);
        throw KovaTQImageError("TQImage reset() failed!");
    }
    find_device_owner();
}

void TQImage::TQImage_CC::detach() {
    if (descriptor_created(img) && tq_image_is_attached(img)) tq_image_detach(img);
}

void TQImage::TQImage_CC::destroy() {
    // The order matters: the block is freed while the descriptor still exists, and
    // tq_image_destroy runs last. A second call finds nothing flagged and does nothing.
    if (need_to_free) {
        if (tq_image_free_contiguous_mem(1, &img)) {
            SPDLOG_ERROR("tq_image_free_contiguous_mem failed!");
            throw KovaTQImageError("tqcv api fail");
        }
        need_to_free = false;
    }
    // Memory handed over from elsewhere (ipc_flag) is not ours to free either: only the
    // descriptor is released, so both paths end the same way.
    detach();
    if (mat_buffer) {
        spdlog::trace("TQImage_CC::destroy() mat_buffer != nullptr, and reset()");
        spdlog::debug("TQImage_CC::destroy() before reset, mat_buffer use_count: {}", mat_buffer.use_count());
        spdlog::debug("TQImage_CC::destroy() before reset, mat_buffer refcount:  {}", mat_refcount(*mat_buffer));
        mat_buffer.reset();
    }
    if (descriptor_created(img)) {
        tq_image_destroy(img);
        mark_not_created(img);
    }
}

// Does not release the current descriptor; callers destroy first or start empty.
void TQImage::TQImage_CC::adopt(tq_image& src) {
    img = src;
    mark_not_created(src);
    need_to_free = false;
    find_device_owner();
}

// Looks the device up in Handle's shared registry under map_mutex; a missing or expired entry
// leaves handle_holder as it was.
void TQImage::TQImage_CC::find_device_owner() {
    tq_handle_t raw = tq_image_get_handle(&img);
    if (!raw) return;
    std::lock_guard<std::mutex> lock(Handle::map_mutex);
    auto it = Handle::handle_map.find(raw);
    if (it == Handle::handle_map.end()) return;
    if (auto owner = it->second.lock()) handle_holder = owner;
}

int TQImage::TQImage_CC::get_device_id() const {
    tq_handle_t raw = tq_image_get_handle(const_cast<tq_image*>(&img));
    if (!raw) {
        SPDLOG_INFO("TQImage is empty, Not in any device!");
        return -1;
    }
    return tq_get_devid(raw);
}

// create sets handle_ but adopt does not, so adopted images fall through to a Handle wrapped
// around the descriptor's raw device.
Handle TQImage::TQImage_CC::get_handle() {
    if (!descriptor_created(img)) {
        SPDLOG_ERROR("TQImage is empty, Not in any device!");
        return handle_;
    }
    if (handle_.get_device_id() >= 0) return handle_;
    return Handle(tq_image_get_handle(&img));
}

}  // namespace kova
