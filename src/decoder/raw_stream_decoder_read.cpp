// The raw-stream decoder's two reading modes.
#include <cstring>

#include <spdlog/spdlog.h>

#include "decoder/raw_stream_decoder_cc.h"

namespace kova {

namespace {

// Zeroed bytes kept after the copied input. FFmpeg's parser may read a little past the data it is
// given, and here it reads zeros.
constexpr int kInputPadding = 64;

}  // namespace

// Puts the decoder into drain mode and takes at most one cached frame into `frame`. Any receive
// failure, EAGAIN included, clears `draining` and returns 0. Because `no_more_input` stays set,
// the next get_one_frame then reports EOF until a call with continue_frame false restarts the
// stream.
int Decoder_RawStream::Decoder_RawStream_CC::flush_decoder() {
    spdlog::trace("before flush_decoder");
    // Emptied first so that receive writes into a blank frame and no data from the previous
    // picture is kept.
    av_frame_unref(frame.get());
    int ret = codec.send(nullptr);
    // Sending a null packet to a decoder that is already draining gives AVERROR_EOF. That is
    // accepted, so repeated flushes go on to receive.
    if (ret < 0 && ret != AVERROR_EOF) {
        SPDLOG_DEBUG("Error sending a packet for flushing, maybe no data left: {}", ff::error_text(ret));
        draining = false;
        spdlog::trace("after flush_decoder");
        return ret;
    }
    ret = codec.receive(frame.get());
    if (ret < 0) {
        draining = false;
        SPDLOG_DEBUG("All cached frames in decoder are flushed: {}", ff::error_text(ret));
    }
    spdlog::trace("after flush_decoder");
    return ret == 0 ? 1 : 0;
}

// Splits a byte stream into frames with the parser and decodes until one picture comes out. With
// continue_frame false it first resets the parser, the decoder context and all parse state. With
// continue_frame true, parse_position is kept and applied to the bytes passed in this call. Once
// the input is used up, each call drains one cached frame from the decoder. Returns false on bad
// input, parser or decoder errors, zero-sized frames and after the stream is fully drained.
bool Decoder_RawStream::Decoder_RawStream_CC::get_one_frame(const uint8_t* data, int size, bool continue_frame) {
    if (data == nullptr || size < 1) {
        SPDLOG_ERROR("Invalid data or data size");
        return false;
    }
    if (!continue_frame) {
        if (!init_parser(false)) {
            SPDLOG_ERROR("Failed to initialize parser");
            return false;
        }
        parse_position = 0;
        stored_length = 0;
        no_more_input = false;
        draining = false;
        if (int ret = reset_dec_ctx()) {
            SPDLOG_ERROR("Failed to reset decoder context: {}", ret);
            return false;
        }
    }
    // The bytes are copied on every call: a buffer of the same length may hold new bytes.
    spdlog::trace("before memset");
    // The buffer is rebuilt with the padding zeroed before the copy. For example, size 1000 gives
    // a 1064-byte buffer whose bytes 1000..1063 are zero.
    input.assign(static_cast<size_t>(size) + kInputPadding, 0);
    spdlog::trace("after memset, before memcpy");
    std::memcpy(input.data(), data, static_cast<size_t>(size));
    spdlog::trace("after memcpy");
    stored_length = size;

    // True only when flush_decoder actually produced a frame. Both "nothing left" and a failed
    // drain are reported as a logged failure.
    auto drain = [this] {
        if (flush_decoder() == 1) return true;
        SPDLOG_ERROR("Error flushing decoder: {}", -1);
        return false;
    };
    // The input is exhausted and flush_decoder has already cleared `draining`, so every cached
    // frame is out.
    if (no_more_input && !draining) {
        SPDLOG_ERROR("EOF reached, no more data to read");
        return false;
    }
    if (draining) return drain();
    for (;;) {
        const int remaining = stored_length - parse_position;
        // No bytes are left. The parser is then called with a null buffer of size 0, which makes
        // av_parser_parse2 emit the frame it still holds. `draining` is set so that an empty
        // result moves on to draining the decoder.
        if (remaining < 1) {
            no_more_input = true;
            draining = true;
            spdlog::trace("No more data to read");
        }
        av_packet_unref(packet.get());
        uint8_t* out = nullptr;
        int out_size = 0;
        // Returns how many input bytes were consumed. `out`/`out_size` point into the parser's own
        // buffer and describe a complete frame only when `out_size` is above 0.
        const int used = av_parser_parse2(parser.get(), codec_context(), &out, &out_size,
                                          remaining > 0 ? input.data() + parse_position : nullptr,
                                          remaining > 0 ? remaining : 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        SPDLOG_DEBUG("av_parser_parse2: remaining_size={}, len={}, pkt.size={}", remaining, used, out_size);
        if (used < 0) {
            SPDLOG_ERROR("Error while parsing data: {}", ff::error_text(used));
            return false;
        }
        parse_position += used;
        // The parser needs more bytes before it can finish a frame. The loop parses the rest of
        // the input, or drains the decoder when none is left.
        if (out_size == 0) {
            if (draining) return drain();
            continue;
        }
        // The packet only borrows the parser's buffer and does not own it. Its data and size are
        // cleared right after send so that it keeps no pointer into that buffer.
        packet->data = out;
        packet->size = out_size;
        mark_key(packet.get());
        av_frame_unref(frame.get());
        spdlog::trace("before avcodec_send_packet");
        int ret = codec.send(packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (ret < 0) {
            SPDLOG_ERROR("Error sending packet to decoder: {}", ff::error_text(ret));
            return false;
        }
        spdlog::trace("before avcodec_receive_frame");
        ret = codec.receive(frame.get());
        // The decoder accepted the packet but needs more before it gives a picture, so parsing
        // continues with the next frame.
        if (ret == AVERROR(EAGAIN)) {
            SPDLOG_DEBUG("EAGAIN, need more data to decode");
            if (draining) return drain();
            continue;
        }
        // The decoder has already reached its end, so the remaining cached frames are drained.
        if (ret == AVERROR_EOF) {
            SPDLOG_DEBUG("EOF, no more data to decode");
            draining = true;
            return drain();
        }
        if (ret < 0) {
            SPDLOG_ERROR("Error receiving frame from decoder: {}", ff::error_text(ret));
            return false;
        }
        if (frame->width >= 1 && frame->height >= 1) return true;
        SPDLOG_ERROR("Invalid frame dimensions: {}x{}", frame->width, frame->height);
        return false;
    }
}

// The `released` check comes first, so a released decoder never touches the parser or the codec.
bool Decoder_RawStream::Decoder_RawStream_CC::next_parsed_frame(const uint8_t* data, int size, bool continue_frame) {
    if (!released && get_one_frame(data, size, continue_frame)) return true;
    SPDLOG_ERROR("Failed to get one frame");
    return false;
}

int Decoder_RawStream::Decoder_RawStream_CC::read_(const uint8_t* data, int size, tq_image& image,
                                                   bool continue_frame) {
    // -1 when no frame was decoded. Otherwise fbc_to_tq_image's result, with 0 meaning the image
    // was filled.
    if (!next_parsed_frame(data, size, continue_frame)) return -1;
    if (int ret = fbc_to_tq_image(image)) {
        SPDLOG_ERROR("Failed to convert AVFrame to tq_image: {}", ret);
        return ret;
    }
    return 0;
}

int Decoder_RawStream::Decoder_RawStream_CC::convert_into(TQImage& image) {
    spdlog::trace("before initialize kova::TQImage");
    // Replaces whatever `image` held with a new image sized to the decoded frame. Note that the
    // constructor takes height before width.
    image = TQImage(handle, frame->height, frame->width, output_format, DATA_TYPE_EXT_1N_BYTE);
    spdlog::trace("after initialize kova::TQImage");
    spdlog::trace("before fbc_to_tq_image");
    const int ret = fbc_to_tq_image(image.data());
    spdlog::trace("after fbc_to_tq_image");
    if (ret) SPDLOG_ERROR("Failed to convert AVFrame to tq_image: {}", ret);
    return ret;
}

int Decoder_RawStream::Decoder_RawStream_CC::read(const uint8_t* data, int size, TQImage& image,
                                                  bool continue_frame) {
    if (!next_parsed_frame(data, size, continue_frame)) return -1;
    return convert_into(image);
}

// Decodes one whole packet per call: init_parser(true) treats the data as complete frames, and no
// bytes are kept between calls. With need_flush the data is ignored and one cached frame is taken
// instead. Returns 0 when `image` was filled, 1 when there was no data or the decoder wants more
// packets, 2 on decoder EOF, and a negative code on errors.
int Decoder_RawStream::Decoder_RawStream_CC::read_single_frame(const uint8_t* data, int size, TQImage& image,
                                                               bool continue_frame, bool need_flush) {
    if (released) {
        SPDLOG_ERROR("Decoder_RawStream was released");
        return -1;
    }
    if (!continue_frame) {
        if (!init_parser(true)) {
            SPDLOG_ERROR("Failed to initialize parser");
            return -1;
        }
        if (int ret = reset_dec_ctx()) {
            SPDLOG_ERROR("Failed to reset decoder context: {}", ret);
            return ret;
        }
    }
    if (!frame) {
        SPDLOG_ERROR("Internal AVFrame is not initialized, cannot decode!");
        return -1;
    }
    if (need_flush) {
        const int ret = flush_decoder();
        if (ret != 1) {
            // A flush_decoder result of 0, meaning no frame was left, is reported here as -1.
            const int code = ret < 0 ? ret : -1;
            SPDLOG_ERROR("Error flushing decoder: {}", code);
            return code;
        }
    } else {
        // The previous packet's buffer is released before av_new_packet allocates a fresh, padded
        // buffer of `size` bytes for the copy.
        av_packet_unref(packet.get());
        if (data == nullptr || size < 1) {
            SPDLOG_INFO("No packet data to decode");
            return 1;
        }
        if (av_new_packet(packet.get(), size) < 0) return -1;
        std::memcpy(packet->data, data, static_cast<size_t>(size));
        SPDLOG_DEBUG("av_packet: data_size={}, pkt.size={}", size, packet->size);
        // The parser reads the access unit first, so its key-frame state is this packet's.
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser.get(), codec_context(), &out, &out_size, packet->data, packet->size, AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        mark_key(packet.get());
        av_frame_unref(frame.get());
        int ret = codec.send(packet.get());
        if (ret < 0) {
            SPDLOG_ERROR("Error sending packet to decoder: {}", ff::error_text(ret));
            return ret;
        }
        ret = codec.receive(frame.get());
        // The decoder keeps the packet, and its picture comes out on a later call, so no image is
        // produced now.
        if (ret == AVERROR(EAGAIN)) {
            SPDLOG_INFO("EAGAIN, need more data to decode");
            return 1;
        }
        if (ret == AVERROR_EOF) {
            SPDLOG_ERROR("EOF, no more data to decode");
            return 2;
        }
        if (ret < 0) {
            SPDLOG_ERROR("Error receiving frame from decoder: {}", ff::error_text(ret));
            return ret;
        }
    }
    // Reached by both the flush path and the packet path before any conversion.
    if (frame->width < 1 || frame->height < 1) {
        SPDLOG_ERROR("Invalid frame dimensions: {}x{}", frame->width, frame->height);
        return -1;
    }
    return convert_into(image);
}

// The three bytes forms read the object's buffer (item size times length bytes).
namespace {

// Gets a contiguous read-only view of the Python object, runs `read` on its pointer and byte
// length, and releases the view. The length is narrowed to int. A failed GetBuffer is raised to
// Python as the pending Python error.
template <typename Read>
int with_buffer(pybind11::bytes& data, Read&& read) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
    const int ret = read(static_cast<const uint8_t*>(view.buf), static_cast<int>(view.len));
    PyBuffer_Release(&view);
    return ret;
}

}  // namespace

// The public pointer overloads forward unchanged to the implementation object.
int Decoder_RawStream::read(const uint8_t* data, int size, TQImage& image, bool continue_frame) {
    return _impl->read(data, size, image, continue_frame);
}

int Decoder_RawStream::read_(const uint8_t* data, int size, tq_image& image, bool continue_frame) {
    return _impl->read_(data, size, image, continue_frame);
}

int Decoder_RawStream::read_single_frame(const uint8_t* data, int size, TQImage& image, bool continue_frame,
                                         bool need_flush) {
    return _impl->read_single_frame(data, size, image, continue_frame, need_flush);
}

// The bytes overloads reach the pointer overloads through with_buffer, so the same checks and
// return codes apply.
int Decoder_RawStream::read(pybind11::bytes data, TQImage& image, bool continue_frame) {
    return with_buffer(data, [&](const uint8_t* p, int n) { return read(p, n, image, continue_frame); });
}

int Decoder_RawStream::read_(pybind11::bytes data, tq_image& image, bool continue_frame) {
    return with_buffer(data, [&](const uint8_t* p, int n) { return read_(p, n, image, continue_frame); });
}

int Decoder_RawStream::read_single_frame(pybind11::bytes data, TQImage& image, bool continue_frame, bool need_flush) {
    return with_buffer(data,
                       [&](const uint8_t* p, int n) { return read_single_frame(p, n, image, continue_frame, need_flush); });
}

}  // namespace kova
