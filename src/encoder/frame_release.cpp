#include "encoder/frame_release.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/mem.h>
}

namespace kova {

namespace encoder {

FrameRelease::~FrameRelease() {
    av_freep(&host);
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
