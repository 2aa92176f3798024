// The writer thread: encodes queued frames, paces network pushes and writes the packets.

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include "encoder/encoder_cc.h"
#include "tq/tq_codec_encode.h"

namespace kova {

// Runs on the writer thread for the worker's lifetime. An exception ends the loop early and
// records -1 in last_encode_result_.
void Encoder::Encoder_CC::write_frame() {
    try {
        encode_queued_frames();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("kova.Encoder: writer stopped: {}", e.what());
        last_encode_result_ = -1;
        // Nothing takes frames any more: waiting writers return and queued frames are freed.
        queue_->close(detail::CloseMode::discard);
    }
}

// Loops until pop yields nothing, that is, until the queue is closed and empty. Frames are
// numbered in pop order, so the pts run 0, 1, 2 and so on, and a dropped frame takes no number.
void Encoder::Encoder_CC::encode_queued_frames() {
    int dropped = 0;
    while (std::optional<ff::FramePtr> frame = queue_->pop()) {
        // Dropping starts only once release has closed the queue, and only after a write has
        // already failed or the closing deadline has run out; the remaining frames are then freed
        // without being encoded.
        if (queue_->closed() && (failed_write_result_ < 0 || deadline_.closing_expired())) {
            ++dropped;  // releasing after a failed write or past the deadline: freed, not sent
            continue;
        }
        (*frame)->pts = frame_idx_++;
        SPDLOG_TRACE("kova.Encoder: write_frame() avcodec_encode_video2() start");
        int rc = encode_and_write(frame->get());
        SPDLOG_TRACE("kova.Encoder: write_frame() avcodec_encode_video2() finish, ret: {}", rc);
        frame.reset();  // releases the frame's device picture
        last_encode_result_ = rc;
        if (rc < 0) SPDLOG_ERROR("kova.Encoder: encode failed for one frame in cache queue: {}", rc);
    }
    if (dropped > 0) SPDLOG_WARN("kova.Encoder: {} queued frames dropped: the output did not take them in time", dropped);
    flush_encoder();
}

// After one send, packets are drained until EAGAIN (the encoder wants more input) or EOF (fully
// drained after a null frame). A write failure is not returned here; write_packet records it in
// failed_write_result_.
int Encoder::Encoder_CC::encode_and_write(AVFrame* frame) {
    int rc = tqcodec_encoder_send_frame(codec_ctx_, frame);
    if (rc < 0) return rc;
    ff::PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);
    bool any = false;
    while (true) {
        rc = avcodec_receive_packet(codec_ctx_, packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) return rc;
        any = true;
        SPDLOG_DEBUG("kova.Encoder: write_frame() enc_pkt.pts={}, enc_pkt.dts={}", packet->pts, packet->dts);
        av_packet_rescale_ts(packet.get(), codec_ctx_->time_base, stream_->time_base);
        SPDLOG_DEBUG("kova.Encoder: write_frame() rescaled enc_pkt.pts={}, enc_pkt.dts={}", packet->pts, packet->dts);
        write_packet(packet.get());
        av_packet_unref(packet.get());
    }
    if (!any && frame != nullptr) SPDLOG_DEBUG("kova.Encoder: encoder no output for one frame in cache queue");
    return 0;
}

// Holds each network write until first_frame_time_ + interval × frame_idx_. At 25 fps the interval
// is 40000 µs, so with frame_idx_ at 10 the target is 400000 µs after the first write; a writer
// already past its target does not sleep. The first call only records the start time.
void Encoder::Encoder_CC::pace() {
    if (kind_ == encoder::OutputKind::kFile) return;
    int framerate = params_["framerate"];
    int64_t interval = framerate > 0 ? 1000000 / framerate : 0;
    int64_t now = av_gettime_relative();
    if (first_frame_) {
        first_frame_ = false;
        first_frame_time_ = now;
        SPDLOG_DEBUG("kova.Encoder: write_frame() first_frame_time: {}", first_frame_time_);
        return;
    }
    SPDLOG_DEBUG("kova.Encoder: write_frame() elapsed_time: {}", now - first_frame_time_);
    int64_t wait = first_frame_time_ + interval * frame_idx_ - now;
    SPDLOG_DEBUG("kova.Encoder: write_frame() wait_time: {}", wait);
    if (wait >= 1) av_usleep(static_cast<unsigned>(wait));
}

int Encoder::Encoder_CC::write_packet(AVPacket* packet) {
    pace();
    packet->stream_index = stream_->index;
    SPDLOG_DEBUG("kova.Encoder: write_frame() av_interleaved_write_frame() start, frame_idx: {}", frame_idx_);
    if (kind_ != encoder::OutputKind::kFile) deadline_.arm();
    int rc = av_interleaved_write_frame(fmt_ctx_, packet);
    deadline_.disarm();
    SPDLOG_TRACE("kova.Encoder: write_frame() av_interleaved_write_frame() finish, ret: {}", rc);
    if (rc < 0) {
        failed_write_result_ = rc;
        SPDLOG_ERROR("kova.Encoder: av_interleaved_write_frame failed for one frame in cache queue: {}", rc);
    }
    return rc;
}

// Only for codecs with delayed output: a null frame asks for everything the encoder holds, read
// until EOF. Writing stops at the first failed write.
void Encoder::Encoder_CC::flush_encoder() {
    if (!(codec_->capabilities & AV_CODEC_CAP_DELAY)) return;
    if (failed_write_result_ < 0 || deadline_.closing_expired()) {
        SPDLOG_WARN("kova.Encoder: frames held in the encoder dropped: the output did not take them in time");
        return;
    }
    SPDLOG_INFO("Encoder flushing cache ...");
    SPDLOG_DEBUG("{} before avcodec_send_frame", "flush_encoder");
    int rc = tqcodec_encoder_send_frame(codec_ctx_, nullptr);
    SPDLOG_DEBUG("{} avcodec_send_frame ret: {}", "flush_encoder", rc);
    if (rc < 0) {
        SPDLOG_ERROR("Encoder avcodec_send_frame error, ret: {}", rc);
        return;
    }
    ff::PacketPtr packet(av_packet_alloc());
    while (packet) {
        rc = avcodec_receive_packet(codec_ctx_, packet.get());
        SPDLOG_DEBUG("Encoder flush avcodec_receive_packet ret: {}", rc);
        if (rc == AVERROR_EOF) {
            SPDLOG_INFO("Encoder flush end");
            return;
        }
        if (rc < 0) {
            SPDLOG_ERROR("Encoder avcodec_send_frame error, ret: {}", rc);
            return;
        }
        SPDLOG_DEBUG("temp_enc_pkt.pts={}, temp_enc_pkt.dts={}", packet->pts, packet->dts);
        av_packet_rescale_ts(packet.get(), codec_ctx_->time_base, stream_->time_base);
        SPDLOG_DEBUG("rescaled temp_enc_pkt.pts={}, temp_enc_pkt.dts={}", packet->pts, packet->dts);
        rc = write_packet(packet.get());
        av_packet_unref(packet.get());
        if (rc < 0) return;
    }
}

}  // namespace kova
