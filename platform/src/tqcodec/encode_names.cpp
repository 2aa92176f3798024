// The hardware encoder names the device offers and the software codecs that run them.

#include <cstring>

#include "encode_state.h"
#include "tq/tq_codec_encode.h"

namespace tqcodec_emu {
namespace {

struct OfferedEncoder {
    const char* name;
    const char* software;
};

// Each hardware name maps to the software encoder that runs it.
constexpr OfferedEncoder kOffered[] = {
    {"h264_tq_enc", "libx264"},
    {"hevc_tq_enc", "libx265"},
};

}  // namespace

// Matches by software name, so any context opened with libx264 or libx265 passes.
bool is_offered_codec(const AVCodec* codec) {
    if (codec == nullptr) return false;
    for (const auto& offered : kOffered) {
        if (std::strcmp(codec->name, offered.software) == 0) return true;
    }
    return false;
}

// By codec id, so any HEVC encoder counts.
bool is_hevc_codec(const AVCodec* codec) { return codec != nullptr && codec->id == AV_CODEC_ID_HEVC; }

}  // namespace tqcodec_emu

extern "C" const AVCodec* tqcodec_encoder_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (const auto& offered : tqcodec_emu::kOffered) {
        // Null too when that software encoder is not part of the FFmpeg build.
        if (std::strcmp(name, offered.name) == 0) return avcodec_find_encoder_by_name(offered.software);
    }
    return nullptr;
}
