#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "decode_buffers.h"
#include "decoder_options.h"
#include "frame_pool.h"

namespace tqcodec {

struct Placement;

// Writes software pictures into device memory in the hardware's layouts (tq/tq_codec.h).
class DevicePictureWriter {
public:
    DevicePictureWriter(std::shared_ptr<FramePool> pool, Layout layout)
        : pool_(std::move(pool)), layout_(layout), buffers_(pool_, layout) {}
    ~DevicePictureWriter() { sws_freeContext(sws_); }
    DevicePictureWriter(const DevicePictureWriter&) = delete;
    DevicePictureWriter& operator=(const DevicePictureWriter&) = delete;

    // Makes `context` decode straight into device memory where it can (see DecodeBuffers).
    void install(AVCodecContext* context) { buffers_.install(context); }
    // Fills `out` (unreferenced first) from `picture`: over the picture's own device buffer when
    // it was decoded into one, else from a copy; the compressed layout is coded_w x coded_h
    // (rounded up to even and to the picture). 0 or a negative FFmpeg code.
    int write(const AVFrame* picture, int coded_w, int coded_h, AVFrame* out);
    // The pictures the decoder had no buffer for since the last call.
    void take_decode_failures(std::vector<DecodeBuffers::Failure>* into) { buffers_.take_failures(into); }

private:
    int convert(const AVFrame* picture, uint8_t* const planes[], const int pitches[], AVPixelFormat format);
    // The layout over the device buffer `picture` was decoded into (NV12 chroma interleaved
    // there); false when it was not decoded into one or the layout does not fit it.
    bool place_in_own_buffer(const AVFrame* picture, int coded_w, int coded_h, Placement* at);
    // The layout in a new buffer, converted or copied from `picture`. 0 or a negative FFmpeg code.
    int place_copy(const AVFrame* picture, int coded_w, int coded_h, Placement* at);

    std::shared_ptr<FramePool> pool_;
    Layout layout_;
    DecodeBuffers buffers_;
    SwsContext* sws_ = nullptr;
};

}  // namespace tqcodec
