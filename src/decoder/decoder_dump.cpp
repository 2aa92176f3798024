// The decoder's dump interface over its packet cache.
#include <spdlog/spdlog.h>

#include "decoder/decoder_cc.h"
#include "decoder/stream_dump.h"

namespace kova {

void Decoder::enable_dump(int dump_seconds) {
    if (_impl->stream == nullptr) {
        SPDLOG_ERROR("decoder video dump needs an opened video stream {},{}", __FILE__, __LINE__);
        return;
    }
    _impl->dump->enable(dump_seconds * static_cast<int>(get_fps()), _impl->stream);
}

void Decoder::disable_dump() { _impl->dump->disable(); }

int Decoder::dump(int dump_pre_seconds, int dump_post_seconds, std::string& file_path) {
    const int fps = static_cast<int>(get_fps());
    if (fps < 1) {
        SPDLOG_ERROR("video dump needs a known frame rate of at least 1 {},{}", __FILE__, __LINE__);
        return -1;
    }
    const int length = fps * (dump_pre_seconds + dump_post_seconds);
    const int limit = _impl->dump->limit();
    if (limit < length) {
        SPDLOG_ERROR("dump video length larger than cache queue length. pre+psot: {}, cache: {}, check the max buffer "
                     "length when you enable_dump() {},{}",
                     length, limit, __FILE__, __LINE__);
        return -1;
    }
    _impl->dump->request(fps, dump_post_seconds * fps, file_path, _impl->frame_count);
    return 0;
}

}  // namespace kova
