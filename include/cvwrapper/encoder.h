#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"
#include "kova/handle.h"

namespace kova {

// Encodes device images into pictures in memory, and into a video file or an RTSP/RTMP push
// through a hardware encoder of the device ("h264_tq_enc" or "hevc_tq_enc").
//
// Threads: video_write queues converted frames for a writer thread started at opening and joined
// by release(). Any call may come from any thread; release and reconnect wait for each other.
// Network outputs: every write runs under a 5 s deadline, and release() sends what the peer takes
// within 5 s and drops the rest with a log line.
class KOVA_API Encoder {
public:
    class Encoder_CC;

    // Picture encoding only.
    Encoder();
    // Opens the output and starts the writer; throws std::runtime_error.
    // pix_fmt: "I420" or "NV12"; enc_params: key=value pairs joined by ':'.
    // abort_policy for a full queue: 0 refuse, 1 drop the oldest, 2 drop all queued, 3 wait.
    Encoder(const std::string& output_path, int tpu_id, const std::string& enc_fmt, const std::string& pix_fmt,
            const std::string& enc_params, int cache_buffer_length = 5, int abort_policy = 0);
    // The same on the handle's device.
    Encoder(const std::string& output_path, Handle& handle, const std::string& enc_fmt, const std::string& pix_fmt,
            const std::string& enc_params, int cache_buffer_length = 5, int abort_policy = 0);
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    // Releases an opened encoder (joins the writer).
    ~Encoder();

    bool is_opened();

    // Encodes the image as a picture file of the extension's format into `data`; the byte count
    // (0 when nothing was encoded).
    int pic_encode(std::string ext, TQImage& image, std::vector<unsigned char>& data);
    int pic_encode(std::string ext, tq_image& image, std::vector<unsigned char>& data);
    // The same as a new uint8 numpy array (the interpreter lock must be held).
    pybind11::array_t<unsigned char> pic_encode(std::string ext, TQImage& image);
    pybind11::array_t<unsigned char> pic_encode(std::string ext, tq_image& image);

    // Converts the image into an encoder frame and queues it. 0 queued; -1 full queue (policy 0);
    // -4 full queue, unknown policy; -2 the last encode failed; -3 a packet write failed since
    // opening; otherwise the conversion's code. Throws std::runtime_error when not opened.
    int video_write(TQImage& image);
    int video_write(tq_image& image);

    // Writes what is queued, finishes and closes the output (a network output within its deadline).
    void release();
    // Releases an opened encoder and opens the same output again; 0, -1 or the failing call's code.
    int reconnect();

private:
    std::unique_ptr<Encoder_CC> _impl;
};

}  // namespace kova
