#ifndef TQ_CODEC_ENCODE_H
#define TQ_CODEC_ENCODE_H

/*
 * Hardware video encoders of the emulated accelerator, offered over FFmpeg contexts.
 *
 * Encoder names: "h264_tq_enc" (H.264) and "hevc_tq_enc" (H.265). Both declare delayed output
 * (AV_CODEC_CAP_DELAY): drain them by sending a null frame.
 *
 * Frames: a frame whose data[4] is set lies in device memory (plane addresses in data[4..6],
 * row pitches in linesize[4..6]; NV12 uses two planes, YUV420P three); any other frame is an
 * ordinary host frame. Device planes are read in place, without a copy, and the frame is kept
 * referenced until the encoder has taken the picture.
 *
 * Private options read by tqcodec_encoder_open:
 *   velmar_idx    device index the encoder runs on (default 0)
 *   gop_preset    1 intra only; 2 and 6 I and P frames; 3, 4, 5, 7 and 8 I, P and B frames (default 3)
 *   qp            constant quantiser, -1 (default) for rate control by the context's bit_rate
 *   is_dma_buffer 1 (default): frames come from device memory; 0: host frames only
 * Any other option is not applied and stays in the dictionary for the caller to report.
 *
 * Settings read at every open: TQEMU_ENCODER_PRESET (speed preset of the software encoder behind
 * the emulated one, default "veryfast") and TQEMU_ENCODER_THREADS (its thread count, 0 chooses
 * automatically, default 0).
 */

#include "tq/tq_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>

/* The FFmpeg encoder behind a hardware encoder name, or null when the device offers no such name. */
TQ_API const AVCodec* tqcodec_encoder_find(const char* name);

/* Opens ctx, allocated for a codec of tqcodec_encoder_find, as the hardware encoder: takes the private
 * options above out of *options and opens the codec. 0 or a negative AVERROR. NV12 is accepted for both
 * names (the frames are repacked when the software encoder lacks it; ctx->pix_fmt then reads YUV420P). */
TQ_API int tqcodec_encoder_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);

/* avcodec_send_frame for an opened hardware encoder; null drains. 0 or a negative AVERROR. */
TQ_API int tqcodec_encoder_send_frame(AVCodecContext* ctx, const AVFrame* frame);

/* Frees the context and the encoder's device state; *ctx becomes null. Safe on null. */
TQ_API void tqcodec_encoder_free(AVCodecContext** ctx);

#ifdef __cplusplus
}
#endif

#endif
