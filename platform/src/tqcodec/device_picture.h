#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "decoder_options.h"
#include "frame_pool.h"

namespace tqcodec {

// Writes software pictures into device memory in the hardware's layouts (tq/tq_codec.h).
class DevicePictureWriter {
public:
    DevicePictureWriter(std::shared_ptr<FramePool> pool, Layout layout) : pool_(std::move(pool)), layout_(layout) {}
    ~DevicePictureWriter() { sws_freeContext(sws_); }
    DevicePictureWriter(const DevicePictureWriter&) = delete;
    DevicePictureWriter& operator=(const DevicePictureWriter&) = delete;

    // Fills `out` (unreferenced first) from `picture`; the compressed layout is coded_w x coded_h
    // (rounded up to even and to the picture). 0 or a negative FFmpeg code.
    int write(const AVFrame* picture, int coded_w, int coded_h, AVFrame* out);

private:
    int convert(const AVFrame* picture, uint8_t* const planes[], const int pitches[], AVPixelFormat format);

    std::shared_ptr<FramePool> pool_;
    Layout layout_;
    SwsContext* sws_ = nullptr;
};

}  // namespace tqcodec
