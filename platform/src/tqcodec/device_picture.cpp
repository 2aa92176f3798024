#include "device_picture.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
}

#include "tq/emu_internal.h"
#include "tq/tq_codec.h"
#include "tq/tq_fbc.h"

namespace tqcodec {

namespace {

constexpr int kPitchAlign = 64;

uint8_t* as_pointer(unsigned long long address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

bool full_range(const AVFrame* picture) {
    if (picture->color_range == AVCOL_RANGE_JPEG) return true;
    switch (picture->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// Limited-range 4:2:0 pictures need no colour work: luma rows are copied and chroma interleaved
// (or copied) in plain loops, much cheaper than the general converter.
bool copy_420(const AVFrame* picture, uint8_t* const planes[], const int pitches[], AVPixelFormat format) {
    if (picture->format != AV_PIX_FMT_YUV420P || full_range(picture)) return false;
    const int w = picture->width, h = picture->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    av_image_copy_plane(planes[0], pitches[0], picture->data[0], picture->linesize[0], w, h);
    if (format == AV_PIX_FMT_YUV420P) {
        av_image_copy_plane(planes[1], pitches[1], picture->data[1], picture->linesize[1], cw, ch);
        av_image_copy_plane(planes[2], pitches[2], picture->data[2], picture->linesize[2], cw, ch);
        return true;
    }
    for (int row = 0; row < ch; ++row) {
        const uint8_t* u = picture->data[1] + static_cast<ptrdiff_t>(row) * picture->linesize[1];
        const uint8_t* v = picture->data[2] + static_cast<ptrdiff_t>(row) * picture->linesize[2];
        uint8_t* uv = planes[1] + static_cast<ptrdiff_t>(row) * pitches[1];
        for (int x = 0; x < cw; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
    }
    return true;
}

}  // namespace

int DevicePictureWriter::convert(const AVFrame* picture, uint8_t* const planes[], const int pitches[],
                                 AVPixelFormat format) {
    if (copy_420(picture, planes, pitches, format)) return 0;
    const auto source = static_cast<AVPixelFormat>(picture->format);
    sws_ = sws_getCachedContext(sws_, picture->width, picture->height, source, picture->width, picture->height,
                                format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return AVERROR(EINVAL);
    // One colour matrix (BT.601) everywhere; full-range input becomes limited range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws_, coefficients, full_range(picture) ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    const int rows = sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, planes, pitches);
    return rows == picture->height ? 0 : AVERROR(EINVAL);
}

int DevicePictureWriter::write(const AVFrame* picture, int coded_w, int coded_h, AVFrame* out) {
    av_frame_unref(out);
    const int w = picture->width;
    const int h = picture->height;
    if (w < 1 || h < 1) return AVERROR_INVALIDDATA;
    const int chroma_h = (h + 1) / 2;
    size_t sizes[4] = {};
    int pitches[4] = {};
    int rows[4] = {};
    if (layout_ == Layout::kCompressed) {
        const int cw = FFALIGN(std::max(coded_w, w), 2);
        const int ch = FFALIGN(std::max(coded_h, h), 2);
        pitches[0] = pitches[1] = cw;
        rows[0] = ch;
        rows[1] = ch / 2;
        sizes[2] = tq_fbc::table_bytes(rows[0]);
        sizes[3] = tq_fbc::table_bytes(rows[1]);
    } else if (layout_ == Layout::kNv12) {
        pitches[0] = pitches[1] = FFALIGN(w, kPitchAlign);
        rows[0] = h;
        rows[1] = chroma_h;
    } else {
        pitches[0] = FFALIGN(w, kPitchAlign);
        pitches[1] = pitches[2] = FFALIGN((w + 1) / 2, kPitchAlign);
        rows[0] = h;
        rows[1] = rows[2] = chroma_h;
    }
    size_t total = 0;
    size_t offsets[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] == 0) sizes[i] = static_cast<size_t>(pitches[i]) * static_cast<size_t>(rows[i]);
        offsets[i] = total;
        total += FFALIGN(sizes[i], static_cast<size_t>(kPitchAlign));
    }
    int status = 0;
    AVBufferRef* buffer = pool_->get(total, &status);
    if (buffer == nullptr) return status;
    const unsigned long long base = reinterpret_cast<uintptr_t>(buffer->data);
    void* host = nullptr;
    if (tqemu_resolve(pool_->handle(), base, total, &host) != 0) {
        av_buffer_unref(&buffer);
        return AVERROR(EFAULT);
    }
    auto* host_base = static_cast<uint8_t*>(host);
    uint8_t* planes[4] = {host_base + offsets[0], host_base + offsets[1], host_base + offsets[2], host_base + offsets[3]};
    const AVPixelFormat format = layout_ == Layout::kYuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    int ret = convert(picture, planes, pitches, format);
    if (ret < 0) {
        av_buffer_unref(&buffer);
        return ret;
    }
    av_frame_copy_props(out, picture);
    out->buf[0] = buffer;
    out->width = w;
    out->height = h;
    out->format = format;
    out->color_range = AVCOL_RANGE_MPEG;
    if (layout_ == Layout::kCompressed) {
        tq_fbc::write_table(planes[2], tq_fbc::kLumaTag, rows[0], pitches[0]);
        tq_fbc::write_table(planes[3], tq_fbc::kChromaTag, rows[1], pitches[1]);
        // The hardware's buffer order: chroma, chroma table, luma, luma table in data[4..7].
        out->data[6] = as_pointer(base + offsets[0]);
        out->data[4] = as_pointer(base + offsets[1]);
        out->data[7] = as_pointer(base + offsets[2]);
        out->data[5] = as_pointer(base + offsets[3]);
        out->linesize[4] = pitches[0];
        out->linesize[5] = pitches[1];
        out->linesize[6] = static_cast<int>(sizes[2]);
        out->linesize[7] = static_cast<int>(sizes[3]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        out->channel_layout = TQCODEC_COMPRESSED_LAYOUT;
#pragma GCC diagnostic pop
    } else {
        const int planes_used = layout_ == Layout::kNv12 ? 2 : 3;
        for (int i = 0; i < planes_used; ++i) {
            out->data[4 + i] = as_pointer(base + offsets[i]);
            out->linesize[4 + i] = pitches[i];
        }
    }
    return 0;
}

}  // namespace tqcodec
