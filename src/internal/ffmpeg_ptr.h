/*
 * Gives FFmpeg objects scoped owners, so each is released by its matching FFmpeg free or close
 * function when the owner ends. It also provides a dictionary owner and turns FFmpeg error codes
 * into text.
 */
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kova::ff {

// Owners of FFmpeg objects, freed by their own free functions.
struct PacketFree {
    // av_packet_free takes a pointer to a pointer, so it gets the address of the local copy. The
    // unique_ptr has already let go of its own pointer.
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// av_parser_close takes the pointer itself, unlike the free functions above.
struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserClose>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// A dictionary freed with its owner.
class Dictionary {
public:
    Dictionary() = default;
    // Frees every entry set so far.
    ~Dictionary() { av_dict_free(&dict_); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    // With flags 0, FFmpeg copies the key and value strings and overwrites an existing key.
    void set(const char* key, const std::string& value) { av_dict_set(&dict_, key, value.c_str(), 0); }
    void set(const char* key, int64_t value) { av_dict_set_int(&dict_, key, value, 0); }
    // Exposes the address so that FFmpeg calls can consume options and replace the dictionary with
    // what they left over; ownership stays with this object.
    AVDictionary** get() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

// FFmpeg's text for an error code.
inline std::string error_text(int code) {
    // AV_ERROR_MAX_STRING_SIZE is FFmpeg's size bound for error text.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace kova::ff
