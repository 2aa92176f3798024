#pragma once

#include <string>
#include <vector>

#include "internal/ffmpeg_ptr.h"
#include "cvwrapper/raw_stream_decoder.h"
#include "decoder/video_codec.h"
#include "kova/handle.h"

namespace kova {

class Decoder_RawStream::Decoder_RawStream_CC {
public:
    Decoder_RawStream_CC(int tpu_id, const std::string& decformat);

    int reset_dec_ctx();
    bool init_parser(bool complete_frames);
    bool get_one_frame(const uint8_t* data, int size, bool continue_frame);
    // get_one_frame on a decoder that was not released; logs the failure.
    bool next_parsed_frame(const uint8_t* data, int size, bool continue_frame);
    // Drains one frame: 1 frame, 0 none left, negative when the drain could not start.
    int flush_decoder();
    int fbc_to_tq_image(tq_image& destination);
    int read_(const uint8_t* data, int size, tq_image& image, bool continue_frame);
    int read(const uint8_t* data, int size, TQImage& image, bool continue_frame);
    int read_single_frame(const uint8_t* data, int size, TQImage& image, bool continue_frame, bool need_flush);
    void release();

    int tpu_id;
    Handle handle;
    AVCodecID codec_id = AV_CODEC_ID_NONE;
    VideoCodec codec;
    ff::ParserPtr parser;
    ff::CodecContextPtr parser_context;  // what the parser writes its findings into
    std::string decoder_name;
    ff::FramePtr frame;
    ff::PacketPtr packet;
    std::vector<uint8_t> input;
    int parse_position = 0;
    int stored_length = 0;
    bool no_more_input = false;
    bool draining = false;
    bool released = false;
    tq_image_format_ext output_format = FORMAT_NV12;

private:
    int convert_into(TQImage& image);
    void mark_key(AVPacket* p) const;
    AVCodecContext* codec_context() const { return parser_context.get(); }
};

}  // namespace kova
