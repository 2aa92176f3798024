/*
 * Builds tq images that sit over a hardware-decoded frame's device buffers without copying them.
 * frame_on_device and frame_is_compressed classify a frame by data[4] and its channel layout.
 * attach_compressed and attach_nv12 then create the image descriptor and attach memory descriptors
 * made from the frame's plane addresses and sizes. An AttachResult reports whether the create or
 * the attach step failed, with its status.
 */
#include "decoder/hw_frame_image.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <tq/tq_codec.h>

namespace kova {

namespace {

// The pointer slot holds a device address, passed on as an integer.
unsigned long long address(const AVFrame* frame, int plane) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frame->data[plane]));
}

tq_mem_desc_t device_plane(const AVFrame* frame, int plane, long long size) {
    // The byte size is narrowed to unsigned int for the memory descriptor.
    return tq_mem_from_device(address(frame, plane), static_cast<unsigned int>(size));
}

}  // namespace

bool frame_on_device(const AVFrame* frame) { return frame->data[4] != nullptr; }

bool frame_is_compressed(const AVFrame* frame) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The deprecated channel_layout field carries the compressed marker, so its deprecation
    // warning is silenced around this read.
    return frame->format == AV_PIX_FMT_NV12 && frame->channel_layout == TQCODEC_COMPRESSED_LAYOUT;
#pragma GCC diagnostic pop
}

AttachResult attach_compressed(tq_handle_t handle, const AVFrame* frame, int coded_w, int coded_h,
                               ScopedImage& image) {
    AttachResult result;
    if ((result.status = image.create(handle, coded_h, coded_w, FORMAT_COMPRESSED, DATA_TYPE_EXT_1N_BYTE, nullptr))) {
        result.step = AttachResult::kCreate;
        return result;
    }
    // The hardware's order: luma data[6], chroma data[4], then their row tables data[7], data[5].
    tq_mem_desc_t planes[4] = {
        device_plane(frame, 6, static_cast<long long>(frame->linesize[4]) * coded_h),
        device_plane(frame, 4, static_cast<long long>(frame->linesize[5]) * (coded_h / 2)),
        device_plane(frame, 7, frame->linesize[6]),
        device_plane(frame, 5, frame->linesize[7]),
    };
    if ((result.status = tq_image_attach(image.get(), planes))) result.step = AttachResult::kAttach;
    return result;
}

AttachResult attach_nv12(tq_handle_t handle, const AVFrame* frame, ScopedImage& image) {
    AttachResult result;
    int strides[2] = {frame->linesize[4], frame->linesize[5]};
    if ((result.status = image.create(handle, frame->height, frame->width, FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE,
                                      strides))) {
        result.step = AttachResult::kCreate;
        return result;
    }
    tq_mem_desc_t planes[2] = {
        device_plane(frame, 4, static_cast<long long>(frame->linesize[4]) * frame->height),
        device_plane(frame, 5, static_cast<long long>(frame->linesize[5]) * ((frame->height + 1) / 2)),
    };
    if ((result.status = tq_image_attach(image.get(), planes))) result.step = AttachResult::kAttach;
    return result;
}

}  // namespace kova
