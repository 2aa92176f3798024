// Entry points of the emulated hardware decoders.

#include <cerrno>
#include <cstring>
#include <memory>

#include "decode_worker.h"
#include "decoder_options.h"
#include "device_picture.h"
#include "tq/emu_internal.h"
#include "tq/tq_codec.h"
#include "tq/tq_fbc.h"

// Ties one codec context to the writer that gives it device buffers and to the worker that drives
// it; the destructor stops the worker before the context is freed, and the writer is destroyed
// only after both.
struct tqcodec_decoder {
    AVCodecContext* context = nullptr;
    std::unique_ptr<tqcodec::DevicePictureWriter> writer;
    std::unique_ptr<tqcodec::DecodeWorker> worker;
    // Zero until a frame is received; tqcodec_decoder_receive_frame updates it and
    // tqcodec_decoder_coded_size reads it.
    int coded_width = 0;  // of the last frame handed out
    int coded_height = 0;

    ~tqcodec_decoder() {
        worker.reset();  // joined before what it uses goes
        avcodec_free_context(&context);
    }
};

namespace {

struct NameEntry {
    const char* name;
    AVCodecID codec;
};
// Both name lookups scan this table, so a codec or name without an entry here is not offered at
// all.
constexpr NameEntry kNames[] = {{"h264_tq", AV_CODEC_ID_H264}, {"hevc_tq", AV_CODEC_ID_HEVC}};
// Passed to the worker as its look-ahead, but only for streams opened with codec parameters.
constexpr int kLookAhead = 8;
// Pictures the worker queues for the host; this also counts toward the buffers the pool keeps.
constexpr int kQueuedPictures = 4;
// Pictures the software decoder itself may hold while decoding into device buffers: its
// references (up to 16 in H.264 and H.265) and the one it decodes, beside one per frame thread.
constexpr int kDecoderPictures = 17;

}  // namespace

extern "C" {

// Null for any codec id without an entry.
const char* tqcodec_decoder_name(enum AVCodecID codec_id) {
    for (const NameEntry& entry : kNames) {
        if (entry.codec == codec_id) return entry.name;
    }
    return nullptr;
}

enum AVCodecID tqcodec_decoder_codec(const char* name) {
    // Null or unknown names give AV_CODEC_ID_NONE; the match is exact and case-sensitive.
    if (name == nullptr) return AV_CODEC_ID_NONE;
    for (const NameEntry& entry : kNames) {
        if (std::strcmp(entry.name, name) == 0) return entry.codec;
    }
    return AV_CODEC_ID_NONE;
}

// On any failure a negative AVERROR is returned, *decoder stays null, and `made` frees whatever
// was built so far.
int tqcodec_decoder_open(tqcodec_decoder** decoder, const char* name, const AVCodecParameters* parameters,
                         AVDictionary** options) {
    if (decoder == nullptr) return AVERROR(EINVAL);
    *decoder = nullptr;
    const AVCodecID id = tqcodec_decoder_codec(name);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
    // Parameters describing another codec than the chosen name are refused.
    if (parameters != nullptr && parameters->codec_id != id) return AVERROR(EINVAL);
    tqcodec::DecoderOptions own;
    AVDictionary* none = nullptr;
    // Without a caller dictionary, a local empty one stands in, so option parsing and
    // avcodec_open2 always get a valid pointer.
    AVDictionary** rest = options != nullptr ? options : &none;
    // Reads this module's own options into `own` before the rest reach avcodec_open2.
    int ret = tqcodec::take_decoder_options(rest, &own);
    if (ret < 0) return ret;
    auto made = std::make_unique<tqcodec_decoder>();
    made->context = avcodec_alloc_context3(codec);
    if (made->context == nullptr) return AVERROR(ENOMEM);
    if (parameters != nullptr && (ret = avcodec_parameters_to_context(made->context, parameters)) < 0) return ret;
    made->context->thread_count = tqcodec::codec_threads();
    made->context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (own.key_pictures_only) made->context->skip_frame = AVDISCARD_NONKEY;
    int status = 0;
    // Example: with 2 extra buffers, 2 + 4 + 2 = 8 buffers are kept at first; after opening with 4
    // threads, 8 + 17 + 4 = 29.
    const int handed_out = own.extra_buffers + kQueuedPictures + 2;
    auto pool = tqcodec::FramePool::open(own.device_id, handed_out, &status);
    // The status from FramePool::open is handed back as the error.
    if (pool == nullptr) return status;
    made->writer = std::make_unique<tqcodec::DevicePictureWriter>(pool, own.layout);
    // Installed before avcodec_open2 so that every picture the codec allocates comes from the
    // device pool.
    made->writer->install(made->context);
    if ((ret = avcodec_open2(made->context, codec, rest)) < 0) return ret;
    // The thread count is known once the codec is open.
    pool->set_keep(handed_out + kDecoderPictures + made->context->thread_count);
    // Demuxed streams are decoded ahead of the host; parser-fed ones packet by packet.
    const int look_ahead = parameters != nullptr ? kLookAhead : 0;
    made->worker = std::make_unique<tqcodec::DecodeWorker>(made->context, made->writer.get(), look_ahead, kQueuedPictures);
    *decoder = made.release();
    return 0;
}

int tqcodec_decoder_send_packet(tqcodec_decoder* decoder, const AVPacket* packet) {
    if (decoder == nullptr) return AVERROR(EINVAL);
    // An empty packet without data is passed on as null, the same end-of-stream signal as a null
    // packet.
    if (packet != nullptr && packet->size == 0 && packet->data == nullptr) packet = nullptr;
    return decoder->worker->send(packet);
}

int tqcodec_decoder_receive_frame(tqcodec_decoder* decoder, AVFrame* frame) {
    if (decoder == nullptr || frame == nullptr) return AVERROR(EINVAL);
    // Injected failure keyed by this function's name; it returns before the worker is asked for
    // anything.
    if (tqemu_should_fail(__func__)) return AVERROR_EXTERNAL;
    const int ret = decoder->worker->receive(frame);
    // Only a received frame updates the coded size; errors and EAGAIN keep the previous values.
    if (ret == 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Compressed frames are marked through the deprecated channel_layout field, hence the
        // suppressed warning.
        const bool compressed = frame->channel_layout == TQCODEC_COMPRESSED_LAYOUT;
#pragma GCC diagnostic pop
        // A compressed frame's buffers tell its coded size: the luma pitch and the luma table's rows.
        decoder->coded_width = compressed ? frame->linesize[4] : frame->width;
        decoder->coded_height = compressed ? frame->linesize[6] / tq_fbc::kEntryBytes : frame->height;
    }
    return ret;
}

const AVCodecContext* tqcodec_decoder_context(const tqcodec_decoder* decoder) {
    return decoder == nullptr ? nullptr : decoder->context;
}

// A null decoder reports 0 x 0; null output pointers are skipped.
void tqcodec_decoder_coded_size(const tqcodec_decoder* decoder, int* width, int* height) {
    const bool known = decoder != nullptr;
    if (width != nullptr) *width = known ? decoder->coded_width : 0;
    if (height != nullptr) *height = known ? decoder->coded_height : 0;
}

void tqcodec_decoder_close(tqcodec_decoder** decoder) {
    if (decoder == nullptr) return;
    // Deleting runs ~tqcodec_decoder, which joins the worker before the context goes; deleting
    // null does nothing, and clearing the pointer makes a second close a no-op.
    delete *decoder;
    *decoder = nullptr;
}

}  // extern "C"
