#pragma once

#include <string>

#include <tq/tq_codec.h>

#include "internal/ffmpeg_ptr.h"

namespace kova {

// One open video decoder: the platform's hardware decoder where it has one for the codec
// (frames in device memory), FFmpeg's software decoder otherwise (host frames).
class VideoCodec {
public:
    VideoCodec() = default;
    ~VideoCodec() { close(); }
    VideoCodec(const VideoCodec&) = delete;
    VideoCodec& operator=(const VideoCodec&) = delete;

    // The decoder for the stream's codec; AVERROR_DECODER_NOT_FOUND when the build has none.
    // Options a decoder takes are removed from *options.
    int open(const AVCodecParameters* parameters, AVDictionary** options);
    // The hardware decoder of that name ("h264_tq", "hevc_tq").
    int open_hardware(const std::string& name, AVDictionary** options);
    int send(const AVPacket* packet);
    int receive(AVFrame* frame);
    void close();

    bool is_open() const { return hardware_ != nullptr || software_ != nullptr; }
    bool is_hardware() const { return hardware_ != nullptr; }
    // The coded size of the frames (compressed frames are laid out at it).
    int coded_width() const;
    int coded_height() const;
    const AVCodecContext* context() const;

private:
    tqcodec_decoder* hardware_ = nullptr;
    ff::CodecContextPtr software_;
};

}  // namespace kova
