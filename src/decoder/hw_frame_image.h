#pragma once

#include <tq/tqcv.h>

#include "image/scoped_image.h"

struct AVFrame;

namespace kova {

// Frames of the hardware codecs carry device planes in data[4..7] (see tq/tq_codec.h).
bool frame_on_device(const AVFrame* frame);
// NV12 with channel_layout 101: the four compressed buffers.
bool frame_is_compressed(const AVFrame* frame);

// Which call of an attach failed, with its status.
struct AttachResult {
    enum Step { kNone, kCreate, kAttach } step = kNone;
    int status = 0;
    bool ok() const { return step == kNone; }
};

// A FORMAT_COMPRESSED image of the coded size over the frame's four buffers (not copied).
AttachResult attach_compressed(tq_handle_t handle, const AVFrame* frame, int coded_w, int coded_h, ScopedImage& image);
// An NV12 image of the frame's size over its device planes, with the frame's pitches.
AttachResult attach_nv12(tq_handle_t handle, const AVFrame* frame, ScopedImage& image);

}  // namespace kova
