#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cvwrapper/encoder.h"
#include "internal/ffmpeg_ptr.h"
#include "encoder/device_context.h"
#include "encoder/call_gate.h"
#include "encoder/frame_release.h"
#include "encoder/output_target.h"
#include "internal/bounded_queue.h"
#include "internal/worker.h"

namespace kova {

class Encoder::Encoder_CC {
public:
    // Picture encoding only.
    Encoder_CC();
    // Opens the output and starts the writer; throws std::runtime_error (what was acquired is released).
    Encoder_CC(const std::string& output_path, int tpu_id, const std::string& enc_fmt, const std::string& pix_fmt,
               const std::string& enc_params, int cache_buffer_length, int abort_policy);
    Encoder_CC(const Encoder_CC&) = delete;
    Encoder_CC& operator=(const Encoder_CC&) = delete;
    ~Encoder_CC();

    bool is_opened() const { return opened_; }
    int video_write(tq_image& image);
    // Serialised with each other; a network output is closed within its deadline and a margin.
    void release();
    int reconnect();

    // Makes `frame` a device frame of the encoder's size and pixel format holding a converted copy of
    // `image`; 0, or the code of the failure (the caller frees the frame).
    int tq_image_to_avframe(tq_handle_t handle, tq_image& image, AVFrame* frame);
    static int map_tqformat_to_avformat(int format);

private:
    // Opening steps from the output kind to the header; 0, or -1 / an FFmpeg code with `message` set.
    int open_output(std::string* message);
    // Starts the writer on a fresh queue.
    void start_writer();
    // Writer thread: encodes queued frames until the queue is closed and empty, then flushes.
    void write_frame();
    void encode_queued_frames();
    // Queues a converted frame by the full-queue policy; 0, -1 or -4.
    int enqueue(ff::FramePtr frame);
    // Sends one frame (null drains) and writes every packet the encoder hands back.
    int encode_and_write(AVFrame* frame);
    int write_packet(AVPacket* packet);
    void pace();
    void flush_encoder();
    // Trailer (after a written header), codec, output, muxer, device: in that order.
    void close_output(bool write_trailer);
    void release_locked();

    unsigned int chip_id_ = 0x7310;
    int tpu_id_ = 0;
    std::string output_path_;
    std::string enc_fmt_;
    std::string pix_fmt_name_;
    std::string enc_params_;
    std::map<std::string, int> params_;
    int abort_policy_ = 0;
    int cache_buffer_length_ = 5;

    // Up to cache_buffer_length + 1 frames wait; the writer is declared after its queue.
    std::unique_ptr<detail::BoundedQueue<ff::FramePtr>> queue_;
    std::unique_ptr<detail::Worker> writer_;
    // Host buffers of the frames in flight, queued or being encoded, kept for the next ones.
    std::shared_ptr<encoder::HostBuffers> host_buffers_;
    // video_write calls in progress; release waits for them before it frees the device.
    encoder::CallGate writes_;
    std::atomic<int> last_encode_result_{0};
    std::atomic<int> failed_write_result_{0};

    std::mutex lifecycle_;  // release and reconnect
    encoder::OutputKind kind_ = encoder::OutputKind::kFile;
    std::atomic<bool> opened_{false};
    int64_t first_frame_time_ = 0;
    int64_t frame_idx_ = 0;
    bool first_frame_ = true;
    int pix_fmt_ = -1;

    encoder::DeviceContext device_;
    encoder::NetworkDeadline deadline_;
    const AVCodec* codec_ = nullptr;
    AVFormatContext* fmt_ctx_ = nullptr;
    AVCodecContext* codec_ctx_ = nullptr;
    AVStream* stream_ = nullptr;
};

}  // namespace kova
