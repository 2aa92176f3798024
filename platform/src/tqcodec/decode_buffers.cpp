/*
 * Hands the decoder device-memory frame buffers from the shared FramePool, each resolved to a host
 * address the decoder writes through. install points the codec's buffer callback at get_buffer.
 * get_buffer tries allocate for planar 4:2:0 requests; for any other request, or when allocate
 * declines with kNotMine, it uses FFmpeg's default allocator. A request that fails is recorded
 * under mutex_ with the picture's number until take_failures collects it.
 */
#include "decode_buffers.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/macros.h>
}

#include "tq/emu_internal.h"
#include "tq/tq_fbc.h"

namespace tqcodec {

namespace {

// Past each plane the decoder may read or write a little (FFmpeg's own buffers add the same).
constexpr size_t kPlaneSlack = 16 + kPitchAlign;

// A plane of `rows` rows of `pitch` bytes plus the slack, rounded up to kPitchAlign so the next
// plane starts aligned too; with an alignment of 64, pitch 1920 and 1088 rows give 2088960 + 80 =
// 2089040, rounded up to 2089088.
size_t plane_bytes(int pitch, int rows) {
    return FFALIGN(static_cast<size_t>(pitch) * static_cast<size_t>(rows) + kPlaneSlack, static_cast<size_t>(kPitchAlign));
}

}  // namespace

// Rounds p up to the next multiple of kPitchAlign; an already aligned pointer comes back
// unchanged.
uint8_t* DecodeBuffers::aligned(uint8_t* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return p + (FFALIGN(at, static_cast<uintptr_t>(kPitchAlign)) - at);
}

void DecodeBuffers::install(AVCodecContext* context) {
    context->opaque = this;
    context->get_buffer2 = &DecodeBuffers::get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
    // Frame threads call it; it locks what it shares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int DecodeBuffers::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<DecodeBuffers*>(context->opaque);
    if (frame->format == AV_PIX_FMT_YUV420P && (context->codec->capabilities & AV_CODEC_CAP_DR1) != 0) {
        // An error from allocate is returned as it is; only kNotMine falls back to FFmpeg's
        // allocator.
        if (const int ret = self->allocate(context, frame); ret != kNotMine) return ret;
    }
    return avcodec_default_get_buffer2(context, frame, flags);
}

int DecodeBuffers::allocate(AVCodecContext* context, AVFrame* frame) {
    int w = frame->width;
    int h = frame->height;
    int linesize_align[AV_NUM_DATA_POINTERS] = {};
    // Pads w and h to what the codec writes and yields the linesize alignment each plane must
    // keep.
    avcodec_align_dimensions2(context, &w, &h, linesize_align);
    const bool compressed = layout_ == Layout::kCompressed;
    // The compressed layout's rows are exactly as long as the coded picture is wide; rows off the
    // 64-byte grid keep FFmpeg's buffers (its widest vector code may assume it).
    const int luma_pitch = compressed ? FFALIGN(frame->width, 2) : FFALIGN(w, kPitchAlign);
    const int chroma_pitch = FFALIGN((w + 1) / 2, kPitchAlign);
    // A compressed picture narrower than its padded width, or a pitch off kPitchAlign or off the
    // codec's linesize alignment, goes to FFmpeg's buffers.
    if (luma_pitch < w || luma_pitch % kPitchAlign != 0 || luma_pitch % std::max(linesize_align[0], 1) != 0 ||
        chroma_pitch % std::max(linesize_align[1], 1) != 0) {
        return kNotMine;
    }
    h = FFALIGN(h, 2);
    const int chroma_rows = h / 2;
    const size_t luma = plane_bytes(luma_pitch, h);
    const size_t chroma = plane_bytes(chroma_pitch, chroma_rows);
    const bool interleaved = layout_ != Layout::kYuv420p;
    const size_t tables = compressed ? plane_bytes(tq_fbc::kEntryBytes, h) + plane_bytes(tq_fbc::kEntryBytes, chroma_rows) : 0;
    // Room to align the first plane, whatever the alignment of the memory behind the buffer.
    const size_t device_size =
        kPitchAlign + luma + (interleaved ? plane_bytes(luma_pitch, chroma_rows) : 2 * chroma) + tables;

    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    AVBufferRef* device = pool_->get(device_size, &status);
    void* host = nullptr;
    if (device != nullptr &&
        tqemu_resolve(pool_->handle(), reinterpret_cast<uintptr_t>(device->data), device_size, &host) != 0) {
        av_buffer_unref(&device);
        status = AVERROR(EFAULT);
    }
    AVBufferRef* planes = device != nullptr && interleaved ? chroma_buffer(kPitchAlign + 2 * chroma) : nullptr;
    if (device == nullptr || (interleaved && planes == nullptr)) {
        av_buffer_unref(&device);
        if (status == 0) status = AVERROR(ENOMEM);
        // The picture's reordered_opaque is the number the worker set on the context before
        // sending its packet, which ties this failure to that picture.
        failures_.push_back({frame->reordered_opaque, status});
        return status;
    }
    uint8_t* first = aligned(static_cast<uint8_t*>(host));
    frame->buf[0] = device;
    if (interleaved) {
        frame->buf[1] = planes;
        // Interleaved chroma takes the aligned start of the device buffer, matching nv12_chroma,
        // and luma follows one interleaved chroma plane (luma_pitch by chroma_rows) later; U and V
        // go to the aligned host buffer.
        frame->data[0] = first + plane_bytes(luma_pitch, chroma_rows);
        frame->data[1] = aligned(planes->data);
    } else {
        frame->data[0] = first;
        frame->data[1] = first + luma;
    }
    frame->data[2] = frame->data[1] + chroma;
    frame->linesize[0] = luma_pitch;
    frame->linesize[1] = frame->linesize[2] = chroma_pitch;
    // Planar frames are read through extended_data, so it must point at data.
    frame->extended_data = frame->data;
    return 0;
}

AVBufferRef* DecodeBuffers::chroma_buffer(size_t size) {
    // A different size replaces the pool; after a failed init chroma_size_ stays 0, so the next
    // call tries again. Called under mutex_ from allocate.
    if (size != chroma_size_) {
        // Buffers still out keep the old pool alive until they come back.
        av_buffer_pool_uninit(&chroma_);
        chroma_ = av_buffer_pool_init(size, av_buffer_allocz);
        chroma_size_ = chroma_ == nullptr ? 0 : size;
    }
    return chroma_ == nullptr ? nullptr : av_buffer_pool_get(chroma_);
}

void DecodeBuffers::take_failures(std::vector<Failure>* into) {
    // Cleared outside the lock, then swapped, so failures_ is left empty on the caller's cleared
    // storage.
    into->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    into->swap(failures_);
}

uint8_t* DecodeBuffers::device_host(const AVFrame* picture) const {
    const AVBufferRef* buffer = picture->buf[0];
    void* host = nullptr;
    if (buffer == nullptr ||
        tqemu_resolve(pool_->handle(), reinterpret_cast<uintptr_t>(buffer->data), buffer->size, &host) != 0) {
        return nullptr;
    }
    return static_cast<uint8_t*>(host);
}

}  // namespace tqcodec
