#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "device_picture.h"
#include "picture_losses.h"

namespace tqcodec {

// The decoding side of a hardware decoder, run on its own thread as the device's video unit runs
// beside the host: packets go in, pictures come out in device memory. With a look-ahead above 0
// the caller is asked for input (EAGAIN) while fewer packets than that are waiting, so the unit
// decodes the next packets while the host converts the last picture; with 0 it asks only when
// the unit is idle, so every packet is decoded before the next is wanted (parser-fed streams).
// The thread only drives the codec, whose frame threads wait for it between pictures: a decoded
// picture is laid out in device memory by the receiving call.
// A picture lost for want of device memory costs the pictures that may refer to it as well: they
// are not handed out, decoding goes on whole from the next key picture, and every picture lost
// is reported once (see PictureLosses).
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
    // A picture, AVERROR(EAGAIN) when input is wanted, AVERROR_EOF when drained, or an error for
    // one lost picture: the one placing this picture met, AVERROR(ENOMEM) (or the like) for one the
    // decoder had no device memory for, AVERROR_INVALIDDATA for one that could not be decoded whole.
    int receive(AVFrame* frame);

private:
    void run();
    // Decodes one packet (null: the drain) and queues the whole pictures it gives.
    void decode(AVPacket* packet);
    // Numbers the packet's picture and notes it in the losses' bookkeeping.
    void number(const AVPacket* packet);
    void note_allocation_failures();
    // Queues `count` reports of lost pictures for the caller.
    void report(int count, int error);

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
    std::deque<int> reports_;  // one error per lost picture, not yet received

    // The decoding thread's own.
    PictureLosses losses_;
    int64_t next_number_ = 0;
    std::vector<DecodeBuffers::Failure> failures_;
    std::thread thread_;  // last: starts once the state above exists
};

}  // namespace tqcodec
