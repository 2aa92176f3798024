// Opening a hardware encoder: its private options become the software encoder's settings.

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "encode_state.h"
#include "tq/tq_codec_encode.h"

namespace tqcodec_emu {
namespace {

// Defaults hold for keys absent from the dictionary; qp -1 means no quantiser is passed on.
struct PrivateOptions {
    int device = 0;
    int gop_preset = 3;
    int qp = -1;
    int dma_buffer = 1;
};

// Takes one integer option out of the dictionary; false when it is there but no integer.
bool take_int(AVDictionary** options, const char* key, int* value) {
    AVDictionaryEntry* entry = av_dict_get(*options, key, nullptr, 0);
    if (entry == nullptr) return true;
    char* end = nullptr;
    long parsed = std::strtol(entry->value, &end, 10);
    // Accepts -1 to 1 << 20; "abc" fails because end stays at the start, "5x" because *end is 'x'.
    bool ok = end != entry->value && *end == '\0' && parsed >= -1 && parsed <= 1 << 20;
    if (ok) {
        *value = static_cast<int>(parsed);
    } else {
        // Reported before the entry is removed, since removal frees entry->value.
        std::fprintf(stderr, "tqcodec: encoder option %s=%s is not a valid integer\n", key, entry->value);
    }
    // Removed even when invalid, so the key never reaches the software encoder.
    av_dict_set(options, key, nullptr, 0);
    return ok;
}

int take_private_options(AVDictionary** options, PrivateOptions* out) {
    bool ok = take_int(options, "velmar_idx", &out->device);
    // take_int comes first in each line so every key is removed and every bad one reported, not
    // just the first.
    ok = take_int(options, "gop_preset", &out->gop_preset) && ok;
    ok = take_int(options, "qp", &out->qp) && ok;
    ok = take_int(options, "is_dma_buffer", &out->dma_buffer) && ok;
    if (!ok) return AVERROR(EINVAL);
    if (out->gop_preset < 1 || out->gop_preset > 8) {
        std::fprintf(stderr, "tqcodec: gop_preset %d is outside 1..8\n", out->gop_preset);
        return AVERROR(EINVAL);
    }
    if (out->dma_buffer != 0 && out->dma_buffer != 1) {
        std::fprintf(stderr, "tqcodec: is_dma_buffer %d is neither 0 nor 1\n", out->dma_buffer);
        return AVERROR(EINVAL);
    }
    return 0;
}

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void apply_gop_preset(AVCodecContext* ctx, int preset) {
    // Preset 1 makes every frame a key frame with no B-frames; 2 and 6 only drop B-frames; other
    // presets keep the context's settings.
    if (preset == 1) {
        ctx->gop_size = 1;
        ctx->max_b_frames = 0;
    } else if (preset == 2 || preset == 6) {
        ctx->max_b_frames = 0;
    }
}

bool codec_takes(const AVCodec* codec, AVPixelFormat format) {
    // A codec with no pix_fmts list counts as not taking NV12, so NV12 input gets repacked.
    for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == format) return true;
    }
    return false;
}

// Settings of the software encoder: speed preset, threads, quantiser.
AVDictionary* software_options(AVCodecContext* ctx, const AVCodec* codec, const PrivateOptions& options) {
    AVDictionary* sw = nullptr;
    av_dict_set(&sw, "preset", setting("TQEMU_ENCODER_PRESET", "veryfast").c_str(), 0);
    // atoi yields 0 for text that is no number, and negatives are raised to 0.
    int threads = std::atoi(setting("TQEMU_ENCODER_THREADS", "0").c_str());
    if (threads < 0) threads = 0;
    if (options.qp >= 0) av_dict_set_int(&sw, "qp", options.qp, 0);
    if (is_hevc_codec(codec)) {
        std::string params = "log-level=error";
        // x265 gets the thread count as its pool size; at 0 it keeps its defaults.
        if (threads > 0) params += ":pools=" + std::to_string(threads) + ":frame-threads=1";
        av_dict_set(&sw, "x265-params", params.c_str(), 0);
    } else {
        // x264 goes by thread_count, where 0 lets libavcodec choose.
        ctx->thread_count = threads;
        // Frames come at the context's constant rate, as into the hardware: no frame of delay for
        // timestamp-driven rate control.
        av_dict_set(&sw, "x264-params", "force-cfr=1", 0);
    }
    return sw;
}

}  // namespace
}  // namespace tqcodec_emu

using namespace tqcodec_emu;

extern "C" int tqcodec_encoder_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
    if (ctx == nullptr || options == nullptr || !is_offered_codec(codec)) return AVERROR(EINVAL);
    // One state per context: a context already registered is refused.
    if (find_encoder(ctx) != nullptr) return AVERROR(EINVAL);
    PrivateOptions parsed;
    int rc = take_private_options(options, &parsed);
    if (rc != 0) return rc;
    if (ctx->pix_fmt != AV_PIX_FMT_YUV420P && ctx->pix_fmt != AV_PIX_FMT_NV12) {
        std::fprintf(stderr, "tqcodec: pixel format %s is not encoded by the device\n",
                     av_get_pix_fmt_name(ctx->pix_fmt) ? av_get_pix_fmt_name(ctx->pix_fmt) : "none");
        return AVERROR(EINVAL);
    }
    auto state = std::make_unique<EncoderState>();
    if (tq_dev_request(&state->handle, parsed.device) != TQ_SUCCESS) {
        // Cleared so the destructor, which frees any non-null handle, leaves it alone.
        state->handle = nullptr;
        std::fprintf(stderr, "tqcodec: device %d cannot be opened for encoding\n", parsed.device);
        return AVERROR(ENODEV);
    }
    state->device_frames = parsed.dma_buffer == 1;
    if (ctx->pix_fmt == AV_PIX_FMT_NV12 && !codec_takes(codec, AV_PIX_FMT_NV12)) {
        state->repack_nv12 = true;
        // The software encoder is opened for YUV420P; frames sent as NV12 are repacked before each
        // send.
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    apply_gop_preset(ctx, parsed.gop_preset);
    AVDictionary* sw = software_options(ctx, codec, parsed);
    rc = avcodec_open2(ctx, codec, &sw);
    av_dict_free(&sw);
    // On failure the state goes out of scope and its destructor frees the device handle.
    if (rc < 0) return rc;
    // Registered only after a successful open, so find_encoder sees opened encoders only.
    register_encoder(ctx, std::move(state));
    return 0;
}

extern "C" void tqcodec_encoder_free(AVCodecContext** ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    // Held in a local, the state is destroyed, and tq_dev_free called, only when the function
    // returns.
    std::unique_ptr<EncoderState> state = unregister_encoder(*ctx);
    // The codec goes before the device context it reads through.
    avcodec_free_context(ctx);
}
