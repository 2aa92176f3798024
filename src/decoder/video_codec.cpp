/*
 * Wraps either the platform's tqcodec hardware decoder or an FFmpeg software decoder behind one
 * send/receive interface. Each open first closes whatever was open, so at most one of `hardware_`
 * and `software_` is set. The other methods dispatch on whichever is set and return
 * AVERROR(EINVAL), 0 or null when neither is.
 */
#include "decoder/video_codec.h"

namespace kova {

int VideoCodec::open(const AVCodecParameters* parameters, AVDictionary** options) {
    close();
    // The hardware decoder is used whenever tqcodec_decoder_name has a name for this codec id.
    if (const char* name = tqcodec_decoder_name(parameters->codec_id)) {
        return tqcodec_decoder_open(&hardware_, name, parameters, options);
    }
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
    ff::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(context.get(), parameters);
    if (ret < 0) return ret;
    // A thread count of 0 lets FFmpeg choose the number of decoding threads.
    context->thread_count = 0;
    if ((ret = avcodec_open2(context.get(), codec, options)) < 0) return ret;
    // The context is kept only after avcodec_open2 succeeds. On any earlier error the smart
    // pointer frees it and the codec stays closed.
    software_ = std::move(context);
    return 0;
}

int VideoCodec::open_hardware(const std::string& name, AVDictionary** options) {
    close();
    return tqcodec_decoder_open(&hardware_, name.c_str(), nullptr, options);
}

int VideoCodec::send(const AVPacket* packet) {
    if (hardware_) return tqcodec_decoder_send_packet(hardware_, packet);
    if (software_) return avcodec_send_packet(software_.get(), packet);
    return AVERROR(EINVAL);
}

int VideoCodec::receive(AVFrame* frame) {
    if (hardware_) return tqcodec_decoder_receive_frame(hardware_, frame);
    if (software_) return avcodec_receive_frame(software_.get(), frame);
    return AVERROR(EINVAL);
}

void VideoCodec::close() {
    tqcodec_decoder_close(&hardware_);
    software_.reset();
}

int VideoCodec::coded_width() const {
    int w = 0;
    if (hardware_) tqcodec_decoder_coded_size(hardware_, &w, nullptr);
    return hardware_ ? w : software_ ? software_->coded_width : 0;
}

int VideoCodec::coded_height() const {
    int h = 0;
    if (hardware_) tqcodec_decoder_coded_size(hardware_, nullptr, &h);
    return hardware_ ? h : software_ ? software_->coded_height : 0;
}

const AVCodecContext* VideoCodec::context() const {
    return hardware_ ? tqcodec_decoder_context(hardware_) : software_.get();
}

}  // namespace kova
