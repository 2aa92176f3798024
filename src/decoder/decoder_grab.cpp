// Demuxing and decoding one frame at a time.
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "decoder/decoder_cc.h"
#include "decoder/stream_dump.h"

namespace kova {

namespace {

// More pictures than a draining codec holds (references, frame threads, the hardware's queue and
// look-ahead) or reports lost at once (those of a key picture's group). It reports each lost
// picture once, so more failures in a row than this mean it will not end the drain by itself.
constexpr int kMostPicturesHeld = 1024;

[[noreturn]] void throw_hung() { throw std::runtime_error("VPU is hung. VPU requires a reset!"); }

double seconds(int64_t value, AVRational base) {
    return static_cast<double>(value) * base.num / base.den;
}

}  // namespace

// Sends the next video packet to the codec; false when no more input comes now.
bool Decoder::Decoder_CC::read_packet() {
    for (;;) {
        av_packet_unref(packet.get());
        const int ret = av_read_frame(input.get(), packet.get());
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret == AVERROR_EOF) {
            SPDLOG_DEBUG("Meet AVERROR_EOF. Need to flush decoder");
            end_of_input = true;
            draining = true;
            if (codec.send(nullptr) == AVERROR_EXTERNAL) throw_hung();
            return true;
        }
        if (ret < 0) return false;
        if (packet->stream_index != stream_index) continue;
        if (packet->pts != AV_NOPTS_VALUE) pts = seconds(packet->pts, stream->time_base);
        if (packet->dts != AV_NOPTS_VALUE) dts = seconds(packet->dts, stream->time_base);
        if (dump) dump->put(packet.get());
        // Decode errors of single packets are skipped; the stream goes on with the next one.
        if (codec.send(packet.get()) == AVERROR_EXTERNAL) throw_hung();
        return true;
    }
}

bool Decoder::Decoder_CC::grab() {
    if (end_of_input && !draining) return false;
    int failed_in_a_row = 0;
    for (;;) {
        const int ret = codec.receive(frame.get());
        if (ret == 0) {
            got_picture = 1;
            const int64_t count = ++frame_count;
            if (dump) dump->frame_decoded(count);
            return true;
        }
        got_picture = 0;
        if (ret == AVERROR_EXTERNAL) throw_hung();
        // The codec reports each picture it lost (no device memory, or not decodable whole) once.
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ++pictures_lost;
        if (draining) {
            // A picture the codec could not deliver (no device memory for it) is skipped, as while
            // reading, and the pictures behind it still come.
            if (ret != AVERROR_EOF && ++failed_in_a_row <= kMostPicturesHeld) continue;
            SPDLOG_DEBUG("All cached frames in decoder are flushed.");
            draining = false;
            return false;
        }
        if (!read_packet()) return false;
    }
}

}  // namespace kova
