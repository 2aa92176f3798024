// The decoder's dump interface over its packet cache.
#include <climits>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "decoder/decoder_cc.h"
#include "decoder/stream_dump.h"

namespace kova {

namespace {

// Whole frame rate of the stream; 0 when unknown or below one frame per second.
int64_t whole_fps(float fps) { return fps >= 1 ? static_cast<int64_t>(fps) : 0; }

}  // namespace

void Decoder::enable_dump(int dump_seconds) {
    std::lock_guard<std::mutex> lock(_impl->calls);
    if (_impl->stream == nullptr) {
        SPDLOG_ERROR("decoder video dump needs an opened video stream {},{}", __FILE__, __LINE__);
        return;
    }
    // Seconds x fps in 64 bits: an overflow must not turn into a small or negative cache.
    const int64_t limit = static_cast<int64_t>(dump_seconds) * whole_fps(get_fps());
    if (limit > INT_MAX) {
        SPDLOG_ERROR("video dump cache of {} packets is too large {},{}", limit, __FILE__, __LINE__);
        _impl->dump->disable();
        return;
    }
    _impl->dump->enable(static_cast<int>(limit), _impl->stream);
}

void Decoder::disable_dump() { _impl->dump->disable(); }

int Decoder::dump(int dump_pre_seconds, int dump_post_seconds, std::string& file_path) {
    const int64_t fps = whole_fps(get_fps());
    if (fps < 1) {
        SPDLOG_ERROR("video dump needs a known frame rate of at least 1 {},{}", __FILE__, __LINE__);
        return -1;
    }
    if (dump_pre_seconds < 0 || dump_post_seconds < 0) {
        SPDLOG_ERROR("video dump seconds must not be negative, pre: {}, post: {} {},{}", dump_pre_seconds,
                     dump_post_seconds, __FILE__, __LINE__);
        return -1;
    }
    const int64_t length = fps * (static_cast<int64_t>(dump_pre_seconds) + dump_post_seconds);
    const int limit = _impl->dump->limit();
    if (limit < length) {
        SPDLOG_ERROR("dump video length larger than cache queue length. pre+post: {}, cache: {}, check the max buffer "
                     "length when you enable_dump() {},{}",
                     length, limit, __FILE__, __LINE__);
        return -1;
    }
    _impl->dump->request(static_cast<int>(fps), dump_post_seconds * fps, file_path, _impl->frame_count);
    return 0;
}

}  // namespace kova
