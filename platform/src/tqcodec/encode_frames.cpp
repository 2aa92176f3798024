// Sending frames to a hardware encoder: device planes are read in place through the encoder's
// device context; NV12 is repacked for software encoders that lack it.

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

#include "encode_state.h"
#include "tq/emu_internal.h"
#include "tq/tq_codec_encode.h"

namespace tqcodec_emu {
namespace {

// Frees with av_frame_free, so each early return releases what it allocated.
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// 0 marks a format device_view refuses.
int plane_count(int format) {
    if (format == AV_PIX_FMT_NV12) return 2;
    if (format == AV_PIX_FMT_YUV420P) return 3;
    return 0;
}

// Chroma rows round up: height 7 gives 4.
int plane_rows(int plane, int height) { return plane == 0 ? height : (height + 1) / 2; }

// Ends the keep-alive reference of a device frame once the encoder lets go of its planes.
void release_device_frame(void* opaque, uint8_t*) {
    // Runs when the view's last buffer reference goes; freeing the clone drops its references to
    // the device frame's buffers.
    AVFrame* frame = static_cast<AVFrame*>(opaque);
    av_frame_free(&frame);
}

// A host frame whose planes are the device frame's backing store, holding a reference to it (a copy
// for a frame without buffer references).
int device_view(const EncoderState& state, const AVFrame& device, FramePtr* out) {
    // Device frames carry plane addresses in data[4..] and pitches in linesize[4..], as publish
    // writes them.
    int planes = plane_count(device.format);
    if (!state.device_frames || planes == 0 || device.width <= 0 || device.height <= 0) return AVERROR(EINVAL);
    FramePtr view(av_frame_alloc());
    if (!view) return AVERROR(ENOMEM);
    int rc = av_frame_copy_props(view.get(), &device);
    if (rc < 0) return rc;
    view->format = device.format;
    view->width = device.width;
    view->height = device.height;
    unsigned long long first_size = 0;
    for (int i = 0; i < planes; ++i) {
        int pitch = device.linesize[4 + i];
        // NV12 chroma is interleaved and needs the full width; YUV420P chroma needs half of it
        // rounded up, 3 for width 5.
        int min_pitch = i == 0 || planes == 2 ? device.width : (device.width + 1) / 2;
        if (device.data[4 + i] == nullptr || pitch < min_pitch) return AVERROR(EINVAL);
        unsigned long long size = static_cast<unsigned long long>(pitch) * plane_rows(i, device.height);
        void* host = nullptr;
        auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(device.data[4 + i]));
        // Only pitch times rows bytes of each plane are resolved to a host pointer.
        if (tqemu_resolve(state.handle, address, size, &host) != TQ_SUCCESS) return AVERROR(EFAULT);
        view->data[i] = static_cast<uint8_t*>(host);
        view->linesize[i] = pitch;
        if (i == 0) first_size = size;
    }
    if (device.buf[0] == nullptr) {
        // Nothing keeps an unreferenced frame's memory alive once the call returns: copy it.
        FramePtr copy(av_frame_alloc());
        if (!copy) return AVERROR(ENOMEM);
        copy->format = device.format;
        copy->width = device.width;
        copy->height = device.height;
        rc = av_frame_get_buffer(copy.get(), 0);
        // Each step runs only while the previous one succeeded.
        if (rc == 0) rc = av_frame_copy(copy.get(), view.get());
        if (rc == 0) rc = av_frame_copy_props(copy.get(), view.get());
        if (rc < 0) return rc;
        *out = std::move(copy);
        return 0;
    }
    // The clone keeps the device frame's buffers referenced as long as the view lives.
    AVFrame* keeper = av_frame_clone(&device);
    if (keeper == nullptr) return AVERROR(ENOMEM);
    // The buffer spans the luma plane only and is marked read-only; its free callback releases the
    // clone.
    view->buf[0] = av_buffer_create(view->data[0], static_cast<size_t>(first_size), release_device_frame, keeper,
                                    AV_BUFFER_FLAG_READONLY);
    if (view->buf[0] == nullptr) {
        // Creation failed, so the callback never runs and the clone is freed here.
        av_frame_free(&keeper);
        return AVERROR(ENOMEM);
    }
    *out = std::move(view);
    return 0;
}

// The NV12 frame as YUV420P, chroma de-interleaved.
int repack_nv12(const AVFrame& nv12, FramePtr* out) {
    FramePtr planar(av_frame_alloc());
    if (!planar) return AVERROR(ENOMEM);
    planar->format = AV_PIX_FMT_YUV420P;
    planar->width = nv12.width;
    planar->height = nv12.height;
    int rc = av_frame_get_buffer(planar.get(), 0);
    if (rc < 0) return rc;
    rc = av_frame_copy_props(planar.get(), &nv12);
    if (rc < 0) return rc;
    for (int y = 0; y < nv12.height; ++y) {
        // Only width bytes per row are copied; pitch padding is left as allocated.
        std::memcpy(planar->data[0] + static_cast<size_t>(y) * planar->linesize[0],
                    nv12.data[0] + static_cast<size_t>(y) * nv12.linesize[0], static_cast<size_t>(nv12.width));
    }
    int chroma_w = (nv12.width + 1) / 2;
    for (int y = 0; y < plane_rows(1, nv12.height); ++y) {
        const uint8_t* uv = nv12.data[1] + static_cast<size_t>(y) * nv12.linesize[1];
        uint8_t* u = planar->data[1] + static_cast<size_t>(y) * planar->linesize[1];
        uint8_t* v = planar->data[2] + static_cast<size_t>(y) * planar->linesize[2];
        for (int x = 0; x < chroma_w; ++x) {
            u[x] = uv[2 * x];
            v[x] = uv[2 * x + 1];
        }
    }
    *out = std::move(planar);
    return 0;
}

}  // namespace
}  // namespace tqcodec_emu

using namespace tqcodec_emu;

extern "C" int tqcodec_encoder_send_frame(AVCodecContext* ctx, const AVFrame* frame) {
    EncoderState* state = find_encoder(ctx);
    if (state == nullptr) return AVERROR(EINVAL);
    // A null frame is passed on, which starts draining the encoder.
    if (frame == nullptr) return avcodec_send_frame(ctx, nullptr);
    const AVFrame* host = frame;
    FramePtr view;
    // A set data[4] marks a device frame.
    if (frame->data[4] != nullptr) {
        int rc = device_view(*state, *frame, &view);
        if (rc < 0) return rc;
        host = view.get();
    }
    FramePtr planar;
    // Only when the encoder was opened with repacking; YUV420P frames pass unchanged.
    if (state->repack_nv12 && host->format == AV_PIX_FMT_NV12) {
        int rc = repack_nv12(*host, &planar);
        if (rc < 0) return rc;
        host = planar.get();
    }
    // avcodec_send_frame takes its own reference (or copy) of host, so the local frames may be
    // freed on return while the view's buffer, and with it the device frame, lives as long as the
    // encoder holds it.
    return avcodec_send_frame(ctx, host);
}
