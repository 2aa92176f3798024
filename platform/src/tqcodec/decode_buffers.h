#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#include "decoder_options.h"
#include "frame_pool.h"

namespace tqcodec {

// Buffers the software decoder decodes 8-bit 4:2:0 pictures into, laid out in device memory as the
// hardware's frames, so that a finished picture is handed out without a copy: only the NV12 and
// compressed layouts still interleave chroma, which the decoder writes into host memory beside
// the device buffer. Their device buffer holds the interleaved chroma plane first (at its first
// 64-byte aligned byte), the luma after it and, compressed, room for the row tables at its end;
// an I420 picture's holds luma, U and V as the decoder wrote them. Pictures of other formats or of
// widths the layout cannot take, and decoders without direct rendering, keep FFmpeg's buffers.
class DecodeBuffers {
public:
    // A picture the decoder could not have a buffer for: its number (the reordered_opaque its
    // packet went in with) and the error.
    struct Failure {
        int64_t picture;
        int status;
    };

    DecodeBuffers(std::shared_ptr<FramePool> pool, Layout layout) : pool_(std::move(pool)), layout_(layout) {}
    ~DecodeBuffers() { av_buffer_pool_uninit(&chroma_); }
    DecodeBuffers(const DecodeBuffers&) = delete;
    DecodeBuffers& operator=(const DecodeBuffers&) = delete;

    // Makes `context` decode into these buffers. Call before the codec is opened.
    void install(AVCodecContext* context);

    // The host address of the device buffer `picture` was decoded into, or null when it was not.
    uint8_t* device_host(const AVFrame* picture) const;
    // Where an NV12 picture's interleaved chroma goes in the device buffer at `host`.
    static uint8_t* nv12_chroma(uint8_t* host) { return aligned(host); }
    // The pictures that had no buffer since the last call (the decoder drops them) into *into.
    void take_failures(std::vector<Failure>* into);

private:
    static uint8_t* aligned(uint8_t* p);
    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
    // 0, an error, or kNotMine for a picture whose geometry the layout cannot take in place.
    int allocate(AVCodecContext* context, AVFrame* frame);
    static constexpr int kNotMine = 1;
    // Host memory for the U and V planes of an NV12 picture, `size` bytes.
    AVBufferRef* chroma_buffer(size_t size);

    std::shared_ptr<FramePool> pool_;
    Layout layout_;
    std::mutex mutex_;  // the callback may be called from the decoder's threads
    AVBufferPool* chroma_ = nullptr;
    size_t chroma_size_ = 0;
    std::vector<Failure> failures_;
};

}  // namespace tqcodec
