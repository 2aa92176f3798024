#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"
#include "kova/handle.h"

struct AVFrame;

namespace kova {

class ChannelDecoder;

// One video frame of FFmpeg's (allocated at construction, freed by the destructor).
class KOVA_API Frame {
public:
    Frame();
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    int get_height() const;
    int get_width() const;
    AVFrame* get() const { return frame_; }

private:
    AVFrame* frame_;
};

// Decodes one video file, network stream ("rtsp:", "rtmp:" ...), camera ("/dev/video...") or still
// picture (.jpg/.jpeg/.bmp/.png) into device images. Reads, release, reconnect and the stream
// queries are serialised (a second reader waits for the first); dump(), get_fps(), is_opened() and
// is_eof() may be called from any thread. Credentials in the path never reach a log or an exception text.
class KOVA_API Decoder {
public:
    // Opens the input; throws std::runtime_error when it cannot be opened.
    Decoder(const std::string& file_path, bool compressed = true, int tpu_id = 0);
    // Releases everything (joins the dump writer).
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool is_opened();
    // [1, 3, height, width]; [1, 3, 0, 0] for a still picture.
    std::vector<int> get_frame_shape();
    // Average frame rate; -1 without a stream or when the rate is unknown.
    float get_fps() const;
    // [pts, dts] in seconds of the last video packet read.
    std::vector<double> get_pts_dts();
    bool is_eof() const;

    // The next frame into `image` (BGR planar, or resized into a created image of another size);
    // 0 or a status (5007 at the end, 5006 read failure, 5003 not opened, 1004 wrong device, ...).
    // Throws std::runtime_error "VPU is hung. VPU requires a reset!" for a hung decoder.
    int read(Handle& handle, TQImage& image);
    // The same into a new image; throws KovaDecoderError "Failed to get one decoded image" on failure.
    TQImage read(Handle& handle);
    // The next frame into a bare descriptor that the caller then owns.
    int read_(Handle& handle, tq_image& image);
    // The same, returning the descriptor (empty on failure).
    tq_image read_(Handle& handle);
    int decode_jpeg(Handle& handle, TQImage& image);
    int decode_jpeg(Handle& handle, tq_image& image);

    void release();
    // 0 after reopening the input; 1 when not opened. Throws KovaDecoderError when reopening fails.
    int reconnect();

    // Keeps the last dump_seconds x fps packets of an H.264/H.265 input.
    void enable_dump(int dump_seconds);
    void disable_dump();
    // Writes the cache to file_path once dump_post_seconds more frames were decoded; 0 when
    // started, -1 when refused (longer than the cache, caching off, unknown frame rate).
    int dump(int dump_pre_seconds, int dump_post_seconds, std::string& file_path);

    class Decoder_CC;

private:
    friend class ChannelDecoder;  // counts the pictures its decoder lost as dropped
    Decoder_CC* _impl;
};

// Sets KOVA_DECODER_<key> to value (overwriting); setenv's result.
KOVA_API int set_decoder_env(std::string key, std::string value);
// KOVA_DECODER_<key> as a base-10 integer (0 for text that is no number); false when unset.
KOVA_API bool get_decoder_env_int(std::string key, int& out);
// KOVA_DECODER_<key>; false when unset.
KOVA_API bool get_decoder_env_string(std::string key, std::string& out);
// FFmpeg pixel format (AV_PIX_FMT_*) to image format; -1 with a line on standard output otherwise.
KOVA_API int map_avformat_to_tqformat(int format);

}  // namespace kova
