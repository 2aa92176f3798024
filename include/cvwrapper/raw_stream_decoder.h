#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>
#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"

namespace kova {

// Decodes H.264/H.265 elementary-stream bytes held in memory into NV12 device images.
// Parsing mode (read, read_): pass the whole stream received so far; the decoder splits it and
// remembers how far it got (continue_frame false starts a new stream). Packet mode
// (read_single_frame): one packet per call. One thread at a time; the bytes forms hold the GIL.
class KOVA_API Decoder_RawStream {
public:
    // decformat: h264/h265 names (see the source); throws std::runtime_error for others.
    Decoder_RawStream(int tpu_id, std::string decformat);
    ~Decoder_RawStream();
    Decoder_RawStream(const Decoder_RawStream&) = delete;
    Decoder_RawStream& operator=(const Decoder_RawStream&) = delete;

    // 0 with a frame, -1 when none could be got, or the conversion's status.
    int read(const uint8_t* data, int size, TQImage& image, bool continue_frame = false);
    int read_(const uint8_t* data, int size, tq_image& image, bool continue_frame = false);
    // 0 frame delivered, 1 more data needed, 2 end of stream, negative on error.
    int read_single_frame(const uint8_t* data, int size, TQImage& image, bool continue_frame = false,
                          bool need_flush = false);
    // The same over any object with the buffer protocol (TypeError otherwise).
    int read(pybind11::bytes data, TQImage& image, bool continue_frame = false);
    int read_(pybind11::bytes data, tq_image& image, bool continue_frame = false);
    int read_single_frame(pybind11::bytes data, TQImage& image, bool continue_frame = false, bool need_flush = false);
    // Frees the codec objects; later reads return -1.
    void release();

    class Decoder_RawStream_CC;

private:
    Decoder_RawStream_CC* _impl;
};

}  // namespace kova
