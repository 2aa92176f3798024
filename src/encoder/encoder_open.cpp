// Opening, reconnecting and closing the encoder's output.

#include <stdexcept>

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "encoder/encoder_cc.h"
#include "encoder/encoder_params.h"
#include "internal/ffmpeg_options.h"
#include "tq/tq_codec_encode.h"

namespace kova {

namespace {

// Largest picture the frame preparation takes (its host bookkeeping buffer is w * h * 3 / 2 bytes).
constexpr long long kMaxPixels = 33554432;

// Stores the text that becomes the constructor's exception message and returns the code, so each
// failing step of open_output is a single return; the default -1 marks failures that carry no
// FFmpeg code.
int fail(std::string* message, const std::string& text, int code = -1) {
    *message = text;
    return code;
}

}  // namespace

Encoder::Encoder_CC::Encoder_CC() = default;

// Order matters: the device is requested before open_output, because the codec is opened with
// tpu_id_ and frames are later built on it, and the writer starts only once the header is written.
// A failed open calls close_output(false), so no trailer goes to an output whose header was never
// written.
Encoder::Encoder_CC::Encoder_CC(const std::string& output_path, int tpu_id, const std::string& enc_fmt,
                                const std::string& pix_fmt, const std::string& enc_params, int cache_buffer_length,
                                int abort_policy)
    : tpu_id_(tpu_id),
      output_path_(output_path),
      enc_fmt_(enc_fmt),
      pix_fmt_name_(pix_fmt),
      enc_params_(enc_params),
      abort_policy_(abort_policy),
      cache_buffer_length_(cache_buffer_length) {
    // Checked first because cache_buffer_length + 1 and + 2 size the queue and the host-buffer
    // pool in start_writer, and a negative value would wrap when cast to size_t.
    if (cache_buffer_length < 0) throw std::runtime_error("cache_buffer_length must not be negative.");
    int rc = device_.request(tpu_id);
    if (rc != 0) {
        SPDLOG_ERROR("Encoder tq_dev_request fail, device_id: {}", tpu_id);
        throw std::runtime_error(fmt::format("Encoder tq_dev_request fail, device_id: {}", tpu_id));
    }
    // A failed chip query only logs: chip_id_ keeps its initial value, and tq_image_to_avframe
    // picks its conversion path from it.
    if (tq_get_chipid(device_.get(), &chip_id_) != 0) SPDLOG_ERROR("Encoder tq_get_chipid fail, device_id: {}", tpu_id);
    std::string message;
    if (open_output(&message) != 0) {
        close_output(false);
        throw std::runtime_error(message);
    }
    start_writer();
}

// Destroying an open encoder runs the full release, so queued frames are drained and the trailer
// is written; a released or picture-only encoder skips it.
Encoder::Encoder_CC::~Encoder_CC() {
    if (opened_) release();
}

// Each step stores its result in a member (fmt_ctx_, codec_ctx_, stream_) as soon as it succeeds,
// so after a failure at any step the caller's close_output can free what was built so far.
int Encoder::Encoder_CC::open_output(std::string* message) {
    std::string refusal;
    // classify_output also sets kind_, which decides the muxer here, whether the deadline is armed
    // around each network call, and whether pace() throttles writes.
    if (!encoder::classify_output(output_path_, &kind_, &refusal)) {
        SPDLOG_ERROR("kova.Encoder: {}", refusal);
        return fail(message, refusal);
    }
    // A null muxer lets FFmpeg guess the container from the path's extension; stream URLs name
    // theirs, with RTMP going through the FLV muxer.
    const char* muxer = nullptr;
    if (kind_ == encoder::OutputKind::kRtsp) {
        SPDLOG_INFO("kova.Encoder: you are pushing a rtsp stream.");
        muxer = "rtsp";
    } else if (kind_ == encoder::OutputKind::kRtmp) {
        SPDLOG_INFO("kova.Encoder: you are pushing a rtmp stream.");
        muxer = "flv";
    } else {
        SPDLOG_INFO("kova.Encoder: you are writing a local video file.");
    }
    if (avformat_alloc_output_context2(&fmt_ctx_, nullptr, muxer, output_path_.c_str()) < 0 || fmt_ctx_ == nullptr) {
        SPDLOG_ERROR("kova.Encoder: Could not create output context\n");
        return fail(message, "Failed to alloc output context.");
    }
    // The deadline is cleared and installed as the interrupt callback before any I/O, so every
    // blocking FFmpeg call on this context consults it: open, header, packet writes and trailer.
    deadline_.reset();
    fmt_ctx_->interrupt_callback = AVIOInterruptCB{&encoder::NetworkDeadline::expired, &deadline_};

    codec_ = tqcodec_encoder_find(enc_fmt_.c_str());
    if (codec_ == nullptr) {
        SPDLOG_ERROR("Failed to find encoder: {} \n", enc_fmt_);
        return fail(message, "Failed to find encoder.");
    }
    codec_ctx_ = avcodec_alloc_context3(codec_);
    if (codec_ctx_ == nullptr) {
        SPDLOG_ERROR("Failed to alloc context. \n");
        return fail(message, "Failed to alloc context.");
    }
    // Containers that keep codec headers globally need this flag before the codec is opened, so
    // the encoder puts its headers in extradata rather than in the stream.
    if (fmt_ctx_->oformat->flags & AVFMT_GLOBALHEADER) codec_ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    try {
        params_ = encoder::enc_params_prase(enc_params_);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("kova.Encoder: bad encoder parameters: {}", e.what());
        return fail(message, std::string("Bad encoder parameters: ") + e.what());
    }
    if (pix_fmt_name_ == "I420") {
        pix_fmt_ = AV_PIX_FMT_YUV420P;
    } else if (pix_fmt_name_ == "NV12") {
        pix_fmt_ = AV_PIX_FMT_NV12;
    } else {
        SPDLOG_ERROR("only support I420, NV12, check pix_fmt: {} \n.", pix_fmt_name_);
        return fail(message, "Not support encode pix format.");
    }
    // params_ always holds these keys from the defaults table; a value of zero or below, from the
    // user string, is rejected by the check below.
    int width = params_["width"];
    int height = params_["height"];
    int framerate = params_["framerate"];
    // The product is taken in long long so that, for example, 65536 x 65536 cannot overflow int
    // before it is compared; 3840 x 2160 = 8294400 passes.
    if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxPixels || framerate <= 0) {
        SPDLOG_ERROR("kova.Encoder: width {}, height {} or framerate {} out of range", width, height, framerate);
        return fail(message, "Invalid encoder size or framerate.");
    }

    codec_ctx_->codec_id = codec_->id;
    codec_ctx_->pix_fmt = static_cast<AVPixelFormat>(pix_fmt_);
    codec_ctx_->width = width;
    codec_ctx_->height = height;
    codec_ctx_->gop_size = params_["gop"];
    // One tick per frame: at 25 fps the time base is 1/25, so the pts given in
    // encode_queued_frames is simply the frame's index.
    codec_ctx_->time_base = AVRational{1, framerate};
    codec_ctx_->framerate = AVRational{framerate, 1};
    ff::Dictionary options;
    // qp of -1, the default, selects bitrate control with bitrate counted in thousands: 2000
    // becomes 2000000. Any other qp is passed as a codec option instead, and bit_rate is left
    // unset.
    if (params_["qp"] == -1) {
        codec_ctx_->bit_rate = static_cast<int64_t>(params_["bitrate"]) * 1000;
        codec_ctx_->bit_rate_tolerance = static_cast<int>(codec_ctx_->bit_rate);
    } else {
        options.set("qp", params_["qp"]);
    }
    options.set("velmar_idx", tpu_id_);
    options.set("gop_preset", params_["gop_preset"]);
    options.set("is_dma_buffer", 1);
    int rc = tqcodec_encoder_open(codec_ctx_, codec_, options.get());
    // Whatever the dictionary still holds after opening is only reported as a warning; the open
    // result alone decides failure.
    const std::string unused = ff::unused_options(*options.get());
    if (!unused.empty()) SPDLOG_WARN("kova.Encoder: encoder options not used by the codec: {}", unused);
    if (rc < 0) {
        SPDLOG_ERROR("kova.Encoder: avcodec_open failed, return: {} \n.", rc);
        return fail(message, "avcodec_open failed.", rc);
    }

    stream_ = avformat_new_stream(fmt_ctx_, codec_);
    if (stream_ == nullptr) {
        SPDLOG_ERROR("kova.Encoder: avformat_new_stream failed");
        return fail(message, "avformat_new_stream failed.");
    }
    // The muxer may replace this time base when the header is written, which is why every packet
    // is rescaled from the codec's to the stream's time base before it is written.
    stream_->time_base = codec_ctx_->time_base;
    stream_->avg_frame_rate = AVRational{framerate, 1};
    stream_->r_frame_rate = AVRational{framerate, 1};
    rc = avcodec_parameters_from_context(stream_->codecpar, codec_ctx_);
    if (rc < 0) {
        SPDLOG_ERROR("kova.Encoder: avcodec_parameters_from_context failed, return: {} \n.", rc);
        return fail(message, "avcodec_parameters_from_context failed.", rc);
    }

    bool network = kind_ != encoder::OutputKind::kFile;
    // AVFMT_NOFILE muxers, such as RTSP, open their own connection while writing the header; only
    // the others need avio_open2 here.
    if (!(fmt_ctx_->oformat->flags & AVFMT_NOFILE)) {
        // Armed only for network outputs and disarmed right after the call, so local file I/O is
        // never bounded by the deadline.
        if (network) deadline_.arm();
        rc = avio_open2(&fmt_ctx_->pb, encoder::io_url(output_path_, kind_).c_str(), AVIO_FLAG_WRITE,
                        &fmt_ctx_->interrupt_callback, nullptr);
        deadline_.disarm();
        if (rc < 0) {
            SPDLOG_ERROR("kova.Encoder: avio_open failed, return: {} \n.", rc);
            return fail(message, "avio_open2 failed.", rc);
        }
    }
    ff::Dictionary header_options;
    if (kind_ == encoder::OutputKind::kRtsp) {
        header_options.set("rtsp_flags", std::string("prefer_tcp"));
        header_options.set("rtsp_transport", std::string("tcp"));
    }
    if (network) deadline_.arm();
    rc = avformat_write_header(fmt_ctx_, header_options.get());
    deadline_.disarm();
    if (rc < 0) {
        SPDLOG_ERROR("kova.Encoder: avformat_write_header failed, return: {} \n.", rc);
        return fail(message, "avformat_write_header failed.", rc);
    }
    return 0;
}

// Resetting writer_ first destroys any previous worker before the queue it was handed is replaced.
// With cache_buffer_length 5, the queue holds 6 frames and the host-buffer pool is sized for 7.
void Encoder::Encoder_CC::start_writer() {
    writer_.reset();
    queue_ = std::make_unique<detail::BoundedQueue<ff::FramePtr>>(static_cast<size_t>(cache_buffer_length_) + 1);
    host_buffers_ = std::make_shared<encoder::HostBuffers>(static_cast<size_t>(cache_buffer_length_) + 2);
    opened_ = true;
    writer_ = std::make_unique<detail::Worker>([this] { write_frame(); }, *queue_, *queue_, detail::CloseMode::drain);
}

// fmt_ctx_ is checked before each use, so this can follow a failure at any step of open_output as
// well as a full release. The pb is closed only for muxers that did not open their own I/O.
void Encoder::Encoder_CC::close_output(bool write_trailer) {
    if (write_trailer && fmt_ctx_ != nullptr) {
        if (kind_ != encoder::OutputKind::kFile) deadline_.arm();
        av_write_trailer(fmt_ctx_);
        deadline_.disarm();
    }
    tqcodec_encoder_free(&codec_ctx_);
    if (fmt_ctx_ != nullptr) {
        if (!(fmt_ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt_ctx_->pb);
        avformat_free_context(fmt_ctx_);
    }
    fmt_ctx_ = nullptr;
    stream_ = nullptr;
    codec_ = nullptr;
    device_.reset();
}

void Encoder::Encoder_CC::release() {
    std::lock_guard<std::mutex> lock(lifecycle_);
    release_locked();
}

// The caller holds lifecycle_. opened_ is cleared first, then the writer is stopped, then running
// video_write calls are awaited, and only then are the output and device torn down, so no thread
// is still using the codec or the device while they are freed.
void Encoder::Encoder_CC::release_locked() {
    SPDLOG_INFO("kova.Encoder: releasing encoder.");
    if (opened_) {
        opened_ = false;
        // The writer encodes what is queued, then flushes; frames still arriving are refused. A
        // network output gets one deadline for all of it and the trailer.
        if (kind_ != encoder::OutputKind::kFile) deadline_.close_within();
        writer_->stop();
        writes_.wait_idle();
        // Any frames still queued are taken out and freed at once; the loop only counts them down
        // in the debug log.
        for (size_t left = queue_->take_all().size(); left > 0; --left) {
            SPDLOG_DEBUG("{}, frame_process_q.size: {}", "release", left);
        }
        close_output(true);
    } else {
        SPDLOG_WARN("kova.Encoder: encoder is likely double-released.");
    }
    SPDLOG_INFO("kova.Encoder: released encoder completed.");
}

// A picture-only encoder is recognised by its empty enc_fmt_. Under lifecycle_, an open output is
// released first, then the device, output and writer are rebuilt in the constructor's order. Frame
// numbering and pacing restart from zero, and both error results are cleared so that
// encode_queued_frames does not drop the new stream's frames. On failure the partial output is
// freed and the code is returned, leaving the encoder closed.
int Encoder::Encoder_CC::reconnect() {
    SPDLOG_INFO("kova.Encoder: reconnecting encoder.");
    if (enc_fmt_.empty()) {
        SPDLOG_ERROR("kova.Encoder: a picture-only encoder has no output to reconnect.");
        return -1;
    }
    std::lock_guard<std::mutex> lock(lifecycle_);
    if (opened_) release_locked();
    int rc = device_.request(tpu_id_);
    if (rc != 0) {
        SPDLOG_ERROR("Encoder tq_dev_request fail, device_id: {}", tpu_id_);
        return rc;
    }
    std::string message;
    rc = open_output(&message);
    if (rc != 0) {
        close_output(false);
        return rc;
    }
    frame_idx_ = 0;
    first_frame_ = true;
    last_encode_result_ = 0;
    failed_write_result_ = 0;
    start_writer();
    SPDLOG_INFO("kova.Encoder: encoder opened.");
    return 0;
}

}  // namespace kova
