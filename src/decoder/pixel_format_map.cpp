/*
 * Maps FFmpeg pixel formats to tq image formats one for one, with GBRP becoming separate RGB
 * planes. Any other format is printed to stdout and gives -1.
 */
#include <cstdio>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "cvwrapper/decoder.h"

namespace kova {

int map_avformat_to_tqformat(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P: return FORMAT_YUV420P;
        case AV_PIX_FMT_YUV422P: return FORMAT_YUV422P;
        case AV_PIX_FMT_YUV444P: return FORMAT_YUV444P;
        case AV_PIX_FMT_GRAY8: return FORMAT_GRAY;
        case AV_PIX_FMT_NV12: return FORMAT_NV12;
        case AV_PIX_FMT_GBRP: return FORMAT_RGBP_SEPARATE;
        case AV_PIX_FMT_NV16: return FORMAT_NV16;
        default: std::printf("unsupported av_pix_format %d\n", format); return -1;
    }
}

}  // namespace kova
