/*
 * Takes the hardware decoder's options out of an FFmpeg dictionary and reads the software
 * decoders' thread count from the environment. take_decoder_options runs each known key through
 * take_int, which removes the key even when its value is rejected, then checks output_format and
 * derives the layout; the first bad value stops it with AVERROR(EINVAL) and leaves later keys in
 * the dictionary.
 */
#include "decoder_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace tqcodec {

namespace {

// Takes `key` out of the dictionary; false when absent. An integer in [low, high] is required.
int take_int(AVDictionary** options, const char* key, int low, int high, bool* present, int* value) {
    *present = false;
    const AVDictionaryEntry* entry = av_dict_get(*options, key, nullptr, 0);
    if (entry == nullptr) return 0;
    // Copied first because removing the entry on the next line frees its value.
    const std::string text = entry->value;
    av_dict_set(options, key, nullptr, 0);
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The empty check matters because strtol on an empty string yields 0 with *end already '\0'; a
    // value such as "12x" fails on *end instead.
    if (text.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        std::fprintf(stderr, "tqcodec: option %s: value '%s' is not an integer in [%d, %d]\n", key, text.c_str(), low,
                     high);
        return AVERROR(EINVAL);
    }
    *present = true;
    *value = static_cast<int>(parsed);
    return 0;
}

}  // namespace

int take_decoder_options(AVDictionary** options, DecoderOptions* out) {
    bool present = false;
    int value = 0;
    int output_format = 0;
    int interleave = 1;
    struct Spec {
        const char* key;
        int low, high;
        int* target;
    } specs[] = {
        {"refcounted_frames", 0, 1, &value},
        {"zero_copy", 0, 1, &value},
        {"output_format", 0, 101, &output_format},
        {"cbcr_interleave", 0, 1, &interleave},
        {"extra_frame_buffer_num", 0, 64, &out->extra_buffers},
        {"velmar_idx", 0, 255, &out->device_id},
    };
    for (const Spec& spec : specs) {
        const int ret = take_int(options, spec.key, spec.low, spec.high, &present, spec.target);
        if (ret < 0) return ret;
    }
    // take_int allowed 0 to 101, so a value like 5 is refused only here.
    if (output_format != 0 && output_format != 101) {
        std::fprintf(stderr, "tqcodec: option output_format: %d is neither 0 nor 101\n", output_format);
        return AVERROR(EINVAL);
    }
    int skip = 0;
    const int ret = take_int(options, "skip_non_idr", 0, 1, &present, &skip);
    if (ret < 0) return ret;
    out->key_pictures_only = skip == 1;
    out->layout = output_format == 101 ? Layout::kCompressed : interleave ? Layout::kNv12 : Layout::kYuv420p;
    return 0;
}

int codec_threads() {
    const char* text = std::getenv("TQEMU_CODEC_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An overflowing number comes back as LONG_MAX and fails the range check; "8" gives 8, while
    // "-1" or "8x" give 0 with a message.
    if (*end != '\0' || value < 0 || value > 64) {
        std::fprintf(stderr, "tqcodec: TQEMU_CODEC_THREADS='%s' ignored (0 to 64)\n", text);
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace tqcodec
