#pragma once

extern "C" {
#include <libavutil/dict.h>
}

namespace tqcodec {

enum class Layout { kNv12, kYuv420p, kCompressed };

// Rows of the NV12 and I420 layouts, and each of their planes, start at multiples of this.
constexpr int kPitchAlign = 64;

// The hardware decoder's own options, taken out of the caller's dictionary.
struct DecoderOptions {
    Layout layout = Layout::kNv12;
    int extra_buffers = 2;
    bool key_pictures_only = false;
    int device_id = 0;
};

// Removes the decoder's options from *options into *out; AVERROR(EINVAL) with a line on standard
// error for a value out of range. Entries it does not know stay in the dictionary.
int take_decoder_options(AVDictionary** options, DecoderOptions* out);

// The software decoders' thread count (TQEMU_CODEC_THREADS, default 0 = automatic).
int codec_threads();

}  // namespace tqcodec
