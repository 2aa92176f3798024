#ifndef TQ_TQ_CODEC_H
#define TQ_TQ_CODEC_H

/*
 * Hardware video decoders of the emulated device ("h264_tq", "hevc_tq").
 *
 * They decode with FFmpeg's software decoders (threaded) and hand back every picture in device
 * memory of the decoder's device, laid out as the hardware lays it out: the host planes
 * data[0..3] are null and the device planes ride in data[4..7] as 64-bit device addresses:
 *
 *   output_format 0 (default), cbcr_interleave 1 (default): NV12
 *     data[4] Y plane, data[5] interleaved CbCr plane; pitches linesize[4], linesize[5]
 *   output_format 0, cbcr_interleave 0: YUV420P
 *     data[4], data[5], data[6] Y, Cb, Cr planes; pitches linesize[4..6]
 *   output_format 101: compressed NV12, format NV12 with channel_layout 101, four buffers of the
 *     coded size (cw x ch, both even), see tq/tq_fbc.h for the packing:
 *     data[6] luma, linesize[4] = cw bytes per row, ch rows
 *     data[4] chroma, linesize[5] = cw bytes per row, ch / 2 rows
 *     data[7] luma row table, linesize[6] = its size in bytes (16 per luma row)
 *     data[5] chroma row table, linesize[7] = its size in bytes (16 per chroma row)
 *
 * Pictures are always converted to 8-bit 4:2:0 limited range (BT.601 numbers), whatever the
 * stream's chroma layout, bit depth or range. Frame memory comes from a per-decoder pool and goes
 * back to it when the last reference to the frame goes; it stays valid after the decoder closes.
 *
 * Options (an AVDictionary, consumed entries are removed; entries the software decoder does not
 * take either stay in the dictionary so the caller can report them):
 *   refcounted_frames 0|1, zero_copy 0|1     accepted; frames are always refcounted device memory
 *   output_format 0|101                      see above
 *   cbcr_interleave 0|1                      see above (ignored for output_format 101)
 *   extra_frame_buffer_num 0..64             pooled frame buffers kept beyond the decoder's own
 *   skip_non_idr 0|1                         1 decodes key pictures only
 *   velmar_idx N                             device the pictures are placed on (default 0)
 * A value out of range fails the open with AVERROR(EINVAL) and a line on standard error.
 *
 * Setting: TQEMU_CODEC_THREADS, the software decoder's thread count (default 0, automatic).
 * Failure injection (tqemu_fail_next): "tqcodec_decoder_receive_frame" makes the next receive
 * return AVERROR_EXTERNAL, the hung-unit report of the hardware.
 */

#include "tq/tq_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>

/* channel_layout value that marks a compressed frame. */
#define TQCODEC_COMPRESSED_LAYOUT 101

typedef struct tqcodec_decoder tqcodec_decoder;

/* The hardware decoder's name for a codec ("h264_tq", "hevc_tq"), or NULL when it has none. */
TQ_API const char* tqcodec_decoder_name(enum AVCodecID codec_id);
/* The codec a hardware decoder name decodes, AV_CODEC_ID_NONE for an unknown name. */
TQ_API enum AVCodecID tqcodec_decoder_codec(const char* name);

/* Opens the named hardware decoder; `parameters` (may be NULL) are the stream's. Returns 0 or a
 * negative FFmpeg code (AVERROR_DECODER_NOT_FOUND for an unknown name). */
TQ_API int tqcodec_decoder_open(tqcodec_decoder** decoder, const char* name, const AVCodecParameters* parameters,
                                AVDictionary** options);
/* As avcodec_send_packet; a NULL or empty packet starts draining. */
TQ_API int tqcodec_decoder_send_packet(tqcodec_decoder* decoder, const AVPacket* packet);
/* As avcodec_receive_frame, with the picture in device memory as described above. A picture that
 * had no device memory costs the pictures that may refer to it up to the next key picture; each
 * lost picture is reported once by a receive returning an error (see platform/README.md). */
TQ_API int tqcodec_decoder_receive_frame(tqcodec_decoder* decoder, AVFrame* frame);
/* The software decoder's context: codec id, coded size, frame rate. */
TQ_API const AVCodecContext* tqcodec_decoder_context(const tqcodec_decoder* decoder);
/* Coded size of the compressed layout of the last frame (0 before the first). */
TQ_API void tqcodec_decoder_coded_size(const tqcodec_decoder* decoder, int* width, int* height);
/* Closes the decoder and sets *decoder to NULL; frames handed out stay valid. */
TQ_API void tqcodec_decoder_close(tqcodec_decoder** decoder);

#ifdef __cplusplus
}
#endif

#endif
