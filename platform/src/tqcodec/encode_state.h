#pragma once

// Per-context state of the emulated hardware encoders.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tq/tqlib.h"

namespace tqcodec_emu {

struct EncoderState {
    // The encoder's own context on the device it runs on; device planes are read through it.
    tq_handle_t handle = nullptr;
    // False when the encoder was opened for host frames only.
    bool device_frames = true;
    // The software encoder takes YUV420P, not NV12: NV12 frames are repacked before encoding.
    bool repack_nv12 = false;

    EncoderState() = default;
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;
    ~EncoderState() {
        if (handle != nullptr) tq_dev_free(handle);
    }
};

// Opened encoders by context. A found state stays valid until the context is unregistered.
void register_encoder(const AVCodecContext* ctx, std::unique_ptr<EncoderState> state);
EncoderState* find_encoder(const AVCodecContext* ctx);
std::unique_ptr<EncoderState> unregister_encoder(const AVCodecContext* ctx);

// True for the software codecs behind the offered hardware names.
bool is_offered_codec(const AVCodec* codec);
bool is_hevc_codec(const AVCodec* codec);

}  // namespace tqcodec_emu
