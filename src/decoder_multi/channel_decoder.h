#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvwrapper/decoder.h"
#include "cvwrapper/decoder_status.h"
#include "decoder_multi/image_queue.h"
#include "internal/stop_signal.h"

namespace kova {

// Settings a channel copies from its multi-decoder when it is added.
struct ChannelSettings {
    int tpu_id = 0;
    int queue_size = 10;
    int frame_skip_num = 0;
    int read_timeout = 10;
    int discard_mode = 0;
    bool local_flag = false;
    int loop_num = -1;
};

// One input of a multi-decoder: its decoder, frame queue and decoding thread. The thread is
// started by the constructor and joined by the destructor; every wait wakes on stop.
// Thread contract: every public member may be called from any thread at once.
class ChannelDecoder {
public:
    // Throws KovaDecoderError "invalid argument" when the input cannot be opened.
    ChannelDecoder(const std::string& file_path, int channel_idx, const ChannelSettings& settings);
    ~ChannelDecoder();
    ChannelDecoder(const ChannelDecoder&) = delete;
    ChannelDecoder& operator=(const ChannelDecoder&) = delete;

    int read(TQImage& image, int read_mode);
    int get_frame(TQImage& image) { return queue.pop(image); }
    int clear_queue() { return queue.reset(); }
    int reconnect();
    std::vector<int> get_frame_shape();
    float get_fps();
    size_t get_drop_num() const { return drop_num; }
    void reset_drop_num() { drop_num = 0; }
    DecoderStatus get_decoder_status() const { return status; }
    // 0, or 5001 for a value outside NONE..CLOSED.
    int set_decoder_status(DecoderStatus value);
    bool is_eof();
    bool get_stop_flag() const { return stop_signal.stopped(); }
    // Ends the decoding thread and wakes waiting reads; queued frames can still be read.
    void stop();

private:
    struct ReadResult {
        int status;
        // The failure cost only the picture it hit (or none) and the decoder goes on with the
        // next one; otherwise the input itself broke, was closed or ended.
        bool passing;
    };

    void decoder_thread();
    // One frame from the decoder; the pictures it lost on the way count as dropped.
    ReadResult read_frame(Handle& handle, TQImage& image);
    // Reopens after a failed read; false when the channel has to close.
    bool handle_read_failure(int ret, bool delivered_since_reopen);
    void close_channel();
    void offer(TQImage& image);

    const ChannelSettings settings;
    const int channel_idx;
    detail::ImageQueue queue;
    std::mutex decoder_mutex;
    std::unique_ptr<Decoder> decoder;
    detail::StopSignal stop_signal;
    std::atomic<size_t> drop_num{0};
    int64_t lost_counted = 0;  // the decoder's lost pictures already in drop_num
    int loops_done = 0;
    int backoff_ms = 0;
    std::atomic<DecoderStatus> status{NONE};
    std::thread thread;
};

}  // namespace kova
