#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "device_picture.h"

namespace tqcodec {

// The decoding side of a hardware decoder, run on its own thread as the device's video unit runs
// beside the host: packets go in, pictures come out in device memory. With a look-ahead above 0
// the caller is asked for input (EAGAIN) while fewer packets than that are waiting, so the unit
// decodes the next packets while the host converts the last picture; with 0 it asks only when
// the unit is idle, so every packet is decoded before the next is wanted (parser-fed streams).
// The thread only drives the codec, whose frame threads wait for it between pictures: a decoded
// picture is laid out in device memory by the receiving call.
// Thread contract: send and receive come from one caller thread at a time.
class DecodeWorker {
public:
    DecodeWorker(AVCodecContext* context, DevicePictureWriter* writer, int look_ahead, int max_pictures);
    // Stops the thread and frees what is still queued.
    ~DecodeWorker();
    DecodeWorker(const DecodeWorker&) = delete;
    DecodeWorker& operator=(const DecodeWorker&) = delete;

    // Queues a reference to `packet`; null starts draining. AVERROR_EOF once draining.
    int send(const AVPacket* packet);
    // A picture, AVERROR(EAGAIN) when input is wanted, AVERROR_EOF when drained, or the error
    // that placing this picture or allocating for an earlier one met.
    int receive(AVFrame* frame);

private:
    void run();
    // Decodes one packet (null: the drain) and queues the pictures it gives.
    void decode(AVPacket* packet);

    AVCodecContext* context_;
    DevicePictureWriter* writer_;
    const size_t look_ahead_;
    const size_t max_pictures_;
    AVFrame* picture_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AVPacket*> input_;
    // Decoded pictures with the coded size they were decoded at.
    struct Decoded {
        AVFrame* picture;
        int coded_width, coded_height;
    };
    std::deque<Decoded> output_;
    bool drain_ = false;  // asked for by the caller
    bool busy_ = false;   // a packet is being decoded
    bool drained_ = false;
    bool stop_ = false;
    int error_ = 0;
    std::thread thread_;  // last: starts once the state above exists
};

}  // namespace tqcodec
