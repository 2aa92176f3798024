#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cvwrapper/decoder_status.h"
#include "cvwrapper/tqimage.h"
#include "kova/export.h"

namespace kova {

class ChannelDecoder;

// Decodes many inputs (channels) at once on one device. Each channel owns a decoder, a frame
// queue and one decoding thread that queues frames as the input delivers them (or paced to 39 ms
// per frame), thins them by a skip count, drops when the queue is full, loops files a given number
// of times and reconnects with a bounded back-off when its input fails; a failure that costs one
// picture (no device memory for it) does not end the input. Every operation may be called
// from any thread; a channel deleted while another thread uses it lives until that use ends.
class KOVA_API MultiDecoder {
public:
    // A queue_size below 1 is refused by add_channel (KovaRuntimeError "invalid argument").
    explicit MultiDecoder(int queue_size = 10, int tpu_id = 0, int discard_mode = 0);
    // Stops and joins every channel's thread.
    ~MultiDecoder();
    MultiDecoder(const MultiDecoder&) = delete;
    MultiDecoder& operator=(const MultiDecoder&) = delete;

    // The new channel's index; loops the input forever. Throws KovaDecoderError "invalid argument"
    // when the input cannot be opened (no index is used up).
    int add_channel(const std::string& file_path, int frame_skip_num = 0);
    // Plays the input loop_num + 1 times (-1: forever).
    int add_channel(const std::string& file_path, int frame_skip_num, int loop_num);
    // 0 deleted, 1 unknown index.
    int del_channel(int channel_idx);
    // 0 frame moved into `image`, 1 none, -1 unknown index or ended channel. read_mode 0 never
    // waits; any other value waits once up to the read time-out for the next frame.
    int read(int channel_idx, TQImage& image, int read_mode = 0);
    // Blocking read; an image without a picture when none came.
    TQImage read(int channel_idx);
    // As read, handing out a bare descriptor with its own device memory, which the caller releases.
    int read_(int channel_idx, tq_image& image, int read_mode = 0);
    // Non-blocking read as a bare descriptor; not created when no frame is ready.
    tq_image read_(int channel_idx);
    // Throw std::out_of_range for an unknown index.
    DecoderStatus get_channel_status(int channel_idx) const;
    bool is_channel_eof(int channel_idx) const;
    // Frames dropped since the last reset, for a full queue or lost on the way (pictures the decoder
    // could not decode whole or hand out); 0 for an unknown index.
    size_t get_drop_num(int channel_idx);
    void reset_drop_num(int channel_idx);
    // 1.0 for an unknown index.
    float get_channel_fps(int channel_idx);
    // 0, or 1 for an unknown index.
    int clear_queue(int channel_idx);
    int reconnect(int channel_idx);
    // [1, 3, height, width]; empty for an unknown index.
    std::vector<int> get_frame_shape(int channel_idx);
    // Both apply to channels added afterwards.
    void set_read_timeout(int seconds);
    void set_local_flag(bool flag);

    class MultiDecoder_CC;

private:
    std::unique_ptr<MultiDecoder_CC> _impl;
};

// One info line "# File[file:line], Thread[id], text", serialised across threads.
KOVA_API void PrintThreadLog_Decoder(std::string file, int line, std::string text);

}  // namespace kova
