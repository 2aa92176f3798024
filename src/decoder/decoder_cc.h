#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "cvwrapper/decoder.h"
#include "internal/ffmpeg_ptr.h"
#include "decoder/video_codec.h"

namespace kova {

class StreamDump;

// Option strings of network inputs, read once at construction (KOVA_DECODER_<name> overrides).
struct NetworkOptions {
    std::string refcounted_frames = "1";
    std::string extra_frame_buffer_num = "2";
    std::string rtsp_transport = "tcp";
    std::string stimeout = "20000000";
    std::string rtsp_flags = "prefer_tcp";
    int buffer_size = 1024000;
    int max_delay = 500000;
    std::string probesize = "0";
    std::string analyzeduration = "0";
    // The options above that KOVA_DECODER_<name> set, by the names they are opened with.
    std::set<std::string> set_by_user;
};

// Switches read from the environment once per open (never while decoding).
struct DecodeSwitches {
    bool use_csc_ypbpr = false;
    bool has_skip_non_idr = false;
    std::string skip_non_idr;
    bool has_fflags = false;
    std::string fflags;
    bool has_capture_pixel_format = false;
    std::string capture_pixel_format = "mjpeg";
};

class Decoder::Decoder_CC {
public:
    Decoder_CC(const std::string& path, bool compressed, int tpu_id);
    ~Decoder_CC();

    // Opens the input (construction: std::runtime_error; reopening: KovaDecoderError).
    void open(bool reopening);
    void reopen();
    void release();

    // Delivers the next decoded frame into `frame`; false when none came. Throws on a hung decoder.
    bool grab();
    // The next frame into `image`; a device frame goes straight into `target` instead when one
    // is given (a created caller image: the image unit converts and scales into it), and
    // *into_target then tells so.
    int read_(tq_handle_t handle, int device_id, tq_image& image, tq_image* target = nullptr,
              bool* into_target = nullptr);
    int read(Handle& handle, TQImage& image);
    int decode_still(int device_id, tq_image& image);
    bool eof() const { return end_of_input && !draining; }

    // Serialises the reading calls (reads, release, reconnect, enable_dump): a second reader waits.
    std::mutex calls;

    std::string path;
    std::string shown_path;  // the path without credentials, for logs and messages
    int tpu_id;

    ff::InputPtr input;
    VideoCodec codec;
    AVStream* stream = nullptr;
    // The stream's average frame rate, -1 when unknown; read by dump() from any thread.
    std::atomic<float> fps{-1};
    int stream_index = -1;
    ff::PacketPtr packet;
    std::atomic<int64_t> frame_count{0};
    // Pictures of the input that were not delivered: lost in the codec or failed in the conversion.
    std::atomic<int64_t> pictures_lost{0};
    int got_picture = 0;
    int height = 0;
    int width = 0;
    tq_handle_t handle = nullptr;
    Frame frame;

    bool compressed;
    std::atomic<bool> opened{false};
    bool network = false;
    bool still = false;
    std::atomic<bool> end_of_input{false};
    std::atomic<bool> draining{false};
    int failures = 0;

    double pts = 0;
    double dts = 0;

    NetworkOptions network_options;
    DecodeSwitches switches;
    std::shared_ptr<StreamDump> dump;
    std::shared_ptr<cv::Mat> m1;
    ff::SwsPtr host_scaler;
    ff::FramePtr host_frame;
    int reopen_attempts = 0;

private:
    bool read_packet();
    int nv12_frame_to_image(tq_handle_t handle, tq_image& image);
    int host_frame_to_image(tq_handle_t handle, tq_image& image);
    int device_yuv420p_to_image(tq_handle_t handle, tq_image& image);
    void back_off_before_reopen();
    void fail_open(bool reopening, const std::string& text);
    void read_switches();
    // The names of the options the user set (the environment); the library sets the others.
    std::set<std::string> options_set_by_user() const;
};

}  // namespace kova
