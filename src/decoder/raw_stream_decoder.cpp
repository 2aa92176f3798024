// The raw-stream decoder: construction, codec context, parser and the compressed-frame conversion.
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "decoder/hw_frame_image.h"
#include "decoder/raw_stream_decoder_cc.h"
#include "internal/chip_ids.h"
#include "internal/ffmpeg_options.h"

namespace kova {

namespace {

std::string decoder_for(const std::string& name) {
    // Only these exact spellings are accepted; any other name yields an empty string, which the
    // constructor turns into an exception.
    for (const char* h264 : {"h264", "h264_tq", "H264", "H264_TQ", "H264_tq", "avc", "AVC"}) {
        if (name == h264) return "h264_tq";
    }
    for (const char* hevc : {"h265", "h265_tq", "H265", "H265_TQ", "H265_tq", "hevc", "HEVC", "HEVC_tq", "hevc_tq"}) {
        if (name == hevc) return "hevc_tq";
    }
    return "";
}

}  // namespace

// Each step depends on the one before it: name, codec id, parser, codec context, frame, packet.
// Any failure throws, so a half-built decoder is never returned.
Decoder_RawStream::Decoder_RawStream_CC::Decoder_RawStream_CC(int tpu_id_, const std::string& decformat)
    : tpu_id(tpu_id_), handle(tpu_id_) {
    decoder_name = decoder_for(decformat);
    if (decoder_name.empty()) {
        SPDLOG_ERROR("Unsupported decoder format: {}", decformat);
        throw std::runtime_error("Unsupported decoder format");
    }
    codec_id = tqcodec_decoder_codec(decoder_name.c_str());
    if (codec_id == AV_CODEC_ID_NONE) {
        SPDLOG_ERROR("Failed to find decoder: {}", decoder_name);
        throw std::runtime_error("Failed to find decoder");
    }
    // The parser starts in stream mode, without the complete-frames flag.
    if (!init_parser(false)) {
        SPDLOG_ERROR("Failed to initialize parser for decoder: {}", decoder_name);
        throw std::runtime_error("Failed to initialize parser");
    }
    if (reset_dec_ctx() < 0) throw std::runtime_error("Failed to init decoder context");
    frame.reset(av_frame_alloc());
    if (!frame) throw std::runtime_error("Failed to allocate AVFrame");
    packet.reset(av_packet_alloc());
    if (!packet) throw std::runtime_error("Failed to allocate AVPacket");
    SPDLOG_INFO("Decoder initialized successfully");
}

// Closes any open codec and opens the hardware decoder again with the same options, returning the
// negative open status on failure.
int Decoder_RawStream::Decoder_RawStream_CC::reset_dec_ctx() {
    SPDLOG_DEBUG("Starting to reset decoder context");
    codec.close();
    ff::Dictionary options;
    options.set("refcounted_frames", std::string("1"));
    options.set("zero_copy", static_cast<int64_t>(1));
    options.set("velmar_idx", static_cast<int64_t>(tpu_id));
    options.set("output_format", static_cast<int64_t>(101));
    options.set("cbcr_interleave", static_cast<int64_t>(1));
    options.set("extra_frame_buffer_num", static_cast<int64_t>(1));
    const int ret = codec.open_hardware(decoder_name, options.get());
    if (ret < 0) {
        SPDLOG_ERROR("Failed to open codec, ret: {}", ret);
        return ret;
    }
    // Options the codec did not consume are only warned about; opening still succeeds.
    const std::string unused = ff::unused_options(*options.get());
    if (!unused.empty()) SPDLOG_WARN("decoder options not used by the codec: {}", unused);
    SPDLOG_DEBUG("Successfully reset decoder context for {}", decoder_name);
    return 0;
}

bool Decoder_RawStream::Decoder_RawStream_CC::init_parser(bool complete_frames) {
    // The parser is replaced on every call, while parser_context is allocated once and kept; false
    // means either is missing.
    parser.reset(av_parser_init(codec_id));
    if (!parser_context) parser_context.reset(avcodec_alloc_context3(nullptr));
    if (!parser_context) return false;
    // In packet mode every call holds whole access units: the parser then reads each one at once,
    // so its key-frame state belongs to this packet.
    if (parser && complete_frames) parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return parser != nullptr;
}

void Decoder_RawStream::Decoder_RawStream_CC::mark_key(AVPacket* p) const {
    if (parser->key_frame == 1 || (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_I)) {
        p->flags |= AV_PKT_FLAG_KEY;
    }
}

// Converts a compressed frame into destination. It attaches the frame's buffers as a source,
// creates destination if it has no descriptor, and gives it device memory if it has none. The
// result is returned as a tq status, or -1 when the frame is not compressed.
int Decoder_RawStream::Decoder_RawStream_CC::fbc_to_tq_image(tq_image& destination) {
    const AVFrame* f = frame.get();
    if (!frame_is_compressed(f)) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        SPDLOG_ERROR("Unsupported AVFrame format: pixel format {}, channel_layout {}", name ? name : "none",
                     f->channel_layout);
#pragma GCC diagnostic pop
        return -1;
    }
    tq_handle_t raw = handle.data();
    ScopedImage source;
    const AttachResult attached = attach_compressed(raw, f, codec.coded_width(), codec.coded_height(), source);
    if (!attached.ok()) {
        SPDLOG_ERROR("Failed to attach device memory to tq_image, ret: {}", attached.status);
        return attached.status;
    }
    if (destination.image_private == nullptr) {
        if (int ret = tq_image_create(raw, f->height, f->width, output_format, DATA_TYPE_EXT_1N_BYTE, &destination,
                                      nullptr)) {
            SPDLOG_ERROR("Failed to create tq_image, ret: {}", ret);
            return ret;
        }
    }
    tq_mem_desc_t planes[TQ_IMAGE_MAX_PLANES] = {};
    // A failed lookup of device memory is taken to mean the image has none yet.
    if (tq_image_get_device_mem(destination, planes) != 0) {
        unsigned chip = 0;
        if (int ret = tq_get_chipid(raw, &chip)) {
            SPDLOG_ERROR("Failed to get chip ID, ret: {}", ret);
            return ret;
        }
        // The heap mask depends on the chip: 2 for the TQ7350, 6 for any other.
        if (int ret = tq_image_alloc_dev_mem_heap_mask(destination, chip == detail::kChipTQ7350 ? 2 : 6)) {
            SPDLOG_ERROR("Failed to allocate device memory for tq_image, ret: {}", ret);
            return ret;
        }
    }
    // Only the visible width and height are converted, not the coded-size margin.
    tqcv_rect crop{0, 0, f->width, f->height};
    if (int ret = tqcv_image_vpp_convert(raw, 1, source.get(), &destination, &crop, TQCV_INTER_LINEAR)) {
        SPDLOG_ERROR("Failed to convert FBC tq_image to output tq_image, ret: {}", ret);
        return ret;
    }
    return 0;
}

void Decoder_RawStream::Decoder_RawStream_CC::release() {
    // The flag is set first; the packet's data is dropped, frame and parser are freed, and the
    // codec is closed.
    released = true;
    if (packet) av_packet_unref(packet.get());
    frame.reset();
    parser.reset();
    codec.close();
}

Decoder_RawStream::Decoder_RawStream(int tpu_id, std::string decformat)
    : _impl(new Decoder_RawStream_CC(tpu_id, decformat)) {}

// release runs before the implementation object is deleted.
Decoder_RawStream::~Decoder_RawStream() {
    release();
    delete _impl;
}

void Decoder_RawStream::release() { _impl->release(); }

}  // namespace kova
