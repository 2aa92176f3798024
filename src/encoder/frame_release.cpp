/*
 * Frees what one encoder frame holds once the encoder is done with it. A host buffer is either
 * released with av_free or handed back to the shared pool. The frame's release record arrives as a
 * buffer callback's opaque value, and deleting it destroys the converted picture.
 */
#include "encoder/frame_release.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/mem.h>
}

namespace kova {

namespace encoder {

void HostFree::operator()(uint8_t* data) const { av_free(data); }

HostBuffer take_host_buffer(HostBuffers& kept, size_t size) {
    return kept.take(size, [size] { return HostBuffer(static_cast<uint8_t*>(av_mallocz(size))); });
}

FrameRelease::~FrameRelease() {
    // The buffer goes back to the pool only when both the pool and the buffer exist; otherwise
    // HostFree releases it when the record dies.
    if (kept != nullptr && host != nullptr) kept->give(host_size, std::move(host));
    if (picture != nullptr) {
        SPDLOG_DEBUG("before tq_image_destroy()");
        if (tq_image_destroy(*picture) != 0) SPDLOG_ERROR("tq_image to avframe callback, tq_image destroy failed\n");
        SPDLOG_DEBUG("after tq_image_destroy()");
        delete picture;
    }
}

}  // namespace encoder

void tqBufferDeviceMemFree(void* opaque, uint8_t*) {
    SPDLOG_DEBUG("enter {}", "tqBufferDeviceMemFree");
    if (opaque == nullptr) {
        SPDLOG_ERROR("tq_image to avframe, create buffer error, parameter error\n");
        return;
    }
    delete static_cast<encoder::FrameRelease*>(opaque);
}

void tqBufferDeviceMemFree2(void*, uint8_t*) {}

}  // namespace kova
