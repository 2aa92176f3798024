/*
 * Turns decoded software pictures into frames whose planes sit in device memory in one of the
 * hardware's output layouts. write first tries place_in_own_buffer, which reuses the device buffer
 * the picture was decoded into and only interleaves chroma there; otherwise place_copy takes a new
 * pool buffer, resolves its host address and converts or copies into it. publish then hands the
 * buffer reference to the output frame, writes the compressed layout's row tables and stores each
 * plane's device address. Placement carries plane positions, pitches and row counts between these
 * steps.
 */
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

// A picture's planes in its device buffer, by host address: luma, then chroma (U and V for I420),
// then for the compressed layout the luma and chroma row tables.
struct Placement {
    AVBufferRef* buffer = nullptr;  // the device buffer (its data is the device address)
    const uint8_t* host = nullptr;  // the host address of its first byte
    uint8_t* planes[4] = {};
    int pitches[3] = {};
    int rows[2] = {};  // of luma and chroma, for the tables
};

namespace {

uint8_t* as_pointer(unsigned long long address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Either a JPEG colour range or one of the YUVJ pixel formats counts as full range.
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

// The U and V planes of a 4:2:0 picture as the one interleaved plane of NV12.
void interleave_chroma(const AVFrame* picture, uint8_t* uv_plane, int pitch) {
    // Chroma sizes round up: a 5x3 picture has 3x2 chroma samples, so each NV12 chroma row holds 6
    // bytes.
    const int cw = (picture->width + 1) / 2, ch = (picture->height + 1) / 2;
    for (int row = 0; row < ch; ++row) {
        const uint8_t* u = picture->data[1] + static_cast<ptrdiff_t>(row) * picture->linesize[1];
        const uint8_t* v = picture->data[2] + static_cast<ptrdiff_t>(row) * picture->linesize[2];
        uint8_t* uv = uv_plane + static_cast<ptrdiff_t>(row) * pitch;
        for (int x = 0; x < cw; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
    }
}

// Limited-range 4:2:0 pictures need no colour work: luma rows are copied and chroma interleaved
// (or copied) in plain loops, much cheaper than the general converter.
bool copy_420(const AVFrame* picture, uint8_t* const planes[], const int pitches[], AVPixelFormat format) {
    // Every other source, including full-range YUV420P that must be squeezed to limited range,
    // goes through the scaler in convert.
    if (picture->format != AV_PIX_FMT_YUV420P || full_range(picture)) return false;
    const int w = picture->width, h = picture->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    av_image_copy_plane(planes[0], pitches[0], picture->data[0], picture->linesize[0], w, h);
    if (format == AV_PIX_FMT_YUV420P) {
        av_image_copy_plane(planes[1], pitches[1], picture->data[1], picture->linesize[1], cw, ch);
        av_image_copy_plane(planes[2], pitches[2], picture->data[2], picture->linesize[2], cw, ch);
    } else {
        interleave_chroma(picture, planes[1], pitches[1]);
    }
    return true;
}

// `out` as the hardware hands out pictures of `layout`, taking over the placement's buffer.
void publish(const AVFrame* picture, const Placement& at, Layout layout, AVFrame* out) {
    av_frame_copy_props(out, picture);
    // The placement's buffer reference is handed over, not duplicated: the frame now owns it.
    out->buf[0] = at.buffer;
    out->width = picture->width;
    out->height = picture->height;
    out->format = layout == Layout::kYuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    out->color_range = AVCOL_RANGE_MPEG;
    const unsigned long long base = reinterpret_cast<uintptr_t>(at.buffer->data);
    // A plane's device address is the buffer's device base plus the plane's offset from the host
    // base; a chroma plane 2073600 bytes past the host base lands 2073600 bytes past the device
    // base.
    const auto device = [&at, base](int plane) { return as_pointer(base + static_cast<size_t>(at.planes[plane] - at.host)); };
    if (layout == Layout::kCompressed) {
        tq_fbc::write_table(at.planes[2], tq_fbc::kLumaTag, at.rows[0], at.pitches[0]);
        tq_fbc::write_table(at.planes[3], tq_fbc::kChromaTag, at.rows[1], at.pitches[1]);
        // The hardware's buffer order: chroma, chroma table, luma, luma table in data[4..7].
        out->data[6] = device(0);
        out->data[4] = device(1);
        out->data[7] = device(2);
        out->data[5] = device(3);
        out->linesize[4] = at.pitches[0];
        out->linesize[5] = at.pitches[1];
        out->linesize[6] = static_cast<int>(tq_fbc::table_bytes(at.rows[0]));
        out->linesize[7] = static_cast<int>(tq_fbc::table_bytes(at.rows[1]));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        out->channel_layout = TQCODEC_COMPRESSED_LAYOUT;
#pragma GCC diagnostic pop
    } else {
        const int planes_used = layout == Layout::kNv12 ? 2 : 3;
        for (int i = 0; i < planes_used; ++i) {
            out->data[4 + i] = device(i);
            out->linesize[4 + i] = at.pitches[i];
        }
    }
}

size_t aligned_size(size_t bytes) { return FFALIGN(bytes, static_cast<size_t>(kPitchAlign)); }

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
    // Source range flag 1 for full range, destination 0 for limited; brightness 0 with contrast
    // and saturation 1 << 16, which is 1.0 in 16.16 fixed point, so nothing else changes.
    sws_setColorspaceDetails(sws_, coefficients, full_range(picture) ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    const int rows = sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, planes, pitches);
    // sws_scale returns the number of output rows written; fewer than the picture's height is an
    // error.
    return rows == picture->height ? 0 : AVERROR(EINVAL);
}

bool DevicePictureWriter::place_in_own_buffer(const AVFrame* picture, int coded_w, int coded_h, Placement* at) {
    uint8_t* host = buffers_.device_host(picture);
    // Full-range pictures are converted to limited range, into a buffer of their own.
    if (host == nullptr || full_range(picture)) return false;
    const AVBufferRef* buffer = picture->buf[0];
    const uint8_t* end = host + buffer->size;
    const int h = picture->height;
    // YUV420P keeps the decoded planes where they are; only NV12 and the compressed layout need
    // chroma rearranged.
    if (layout_ == Layout::kYuv420p) {
        for (int i = 0; i < 3; ++i) {
            at->planes[i] = picture->data[i];
            at->pitches[i] = picture->linesize[i];
        }
    } else {
        const int pitch = picture->linesize[0];
        const bool compressed = layout_ == Layout::kCompressed;
        // The compressed layout's rows are as long as the coded picture is wide.
        if (compressed && pitch != FFALIGN(std::max(coded_w, picture->width), 2)) return false;
        // Rows follow the even-rounded coded height: a 1080-row picture decoded at 1088 gives 1088
        // luma and 544 chroma rows.
        const int rows = compressed ? FFALIGN(std::max(coded_h, h), 2) : h;
        at->rows[0] = rows;
        at->rows[1] = (rows + 1) / 2;
        at->planes[0] = picture->data[0];
        // Where chroma goes is up to DecodeBuffers; the check below requires it to end no later
        // than the luma plane begins.
        at->planes[1] = DecodeBuffers::nv12_chroma(host);
        at->pitches[0] = at->pitches[1] = pitch;
        // Tables at the end of the buffer, past the luma rows the decoder may write.
        if (compressed) {
            // Chroma table at the very end and luma table just before it, each padded to 64 bytes;
            // end then moves to the luma table so luma rows must stop short of it.
            at->planes[3] = const_cast<uint8_t*>(end) - aligned_size(tq_fbc::table_bytes(at->rows[1]));
            at->planes[2] = at->planes[3] - aligned_size(tq_fbc::table_bytes(at->rows[0]));
            end = at->planes[2];
        }
        const size_t luma = static_cast<size_t>(pitch) * static_cast<size_t>(rows);
        const size_t chroma = static_cast<size_t>(pitch) * static_cast<size_t>(at->rows[1]);
        // Chroma must fit before data[0] and luma between data[0] and end, else the copy path is
        // used.
        if (at->planes[1] + chroma > at->planes[0] || at->planes[0] + luma > end) return false;
        // Written only after the bounds checks pass, so a buffer they refuse is left untouched.
        interleave_chroma(picture, at->planes[1], pitch);
    }
    // A new reference keeps the decoder's buffer alive for the published frame; if none can be
    // made, write falls back to a copy.
    at->buffer = av_buffer_ref(picture->buf[0]);
    at->host = host;
    return at->buffer != nullptr;
}

int DevicePictureWriter::place_copy(const AVFrame* picture, int coded_w, int coded_h, Placement* at) {
    const int w = picture->width;
    const int h = picture->height;
    const int chroma_h = (h + 1) / 2;
    // Slots left 0 are filled below from pitch times rows; only the compressed layout sets slots 2
    // and 3 here, for its tables.
    size_t sizes[4] = {};
    int rows[3] = {};
    int* pitches = at->pitches;
    if (layout_ == Layout::kCompressed) {
        const int cw = FFALIGN(std::max(coded_w, w), 2);
        const int ch = FFALIGN(std::max(coded_h, h), 2);
        pitches[0] = pitches[1] = cw;
        rows[0] = at->rows[0] = ch;
        rows[1] = at->rows[1] = ch / 2;
        sizes[2] = tq_fbc::table_bytes(rows[0]);
        sizes[3] = tq_fbc::table_bytes(rows[1]);
    } else if (layout_ == Layout::kNv12) {
        pitches[0] = pitches[1] = FFALIGN(w, kPitchAlign);
        rows[0] = h;
        rows[1] = chroma_h;
    } else {
        pitches[0] = FFALIGN(w, kPitchAlign);
        // Width 101 gives a luma pitch of 128 and chroma pitches of 64 for 51 samples.
        pitches[1] = pitches[2] = FFALIGN((w + 1) / 2, kPitchAlign);
        rows[0] = h;
        rows[1] = rows[2] = chroma_h;
    }
    size_t total = 0;
    size_t offsets[4] = {};
    // Each slot starts at the running total padded to 64 bytes; NV12 at 1920x1080 gives luma
    // 2073600 and chroma 1036800 bytes, chroma at offset 2073600, 3110400 in all.
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] == 0 && i < 3) sizes[i] = static_cast<size_t>(pitches[i]) * static_cast<size_t>(rows[i]);
        offsets[i] = total;
        total += aligned_size(sizes[i]);
    }
    int status = 0;
    AVBufferRef* buffer = pool_->get(total, &status);
    if (buffer == nullptr) return status;
    void* host = nullptr;
    // The whole buffer needs one host view; on failure its reference is dropped, which passes the
    // block to the pool's give_back.
    if (tqemu_resolve(pool_->handle(), reinterpret_cast<uintptr_t>(buffer->data), total, &host) != 0) {
        av_buffer_unref(&buffer);
        return AVERROR(EFAULT);
    }
    auto* host_base = static_cast<uint8_t*>(host);
    for (int i = 0; i < 4; ++i) at->planes[i] = host_base + offsets[i];
    const AVPixelFormat format = layout_ == Layout::kYuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // The compressed layout is filled as NV12; publish adds its tables.
    if (int ret = convert(picture, at->planes, pitches, format); ret < 0) {
        av_buffer_unref(&buffer);
        return ret;
    }
    at->buffer = buffer;
    at->host = host_base;
    return 0;
}

int DevicePictureWriter::write(const AVFrame* picture, int coded_w, int coded_h, AVFrame* out) {
    av_frame_unref(out);
    if (picture->width < 1 || picture->height < 1) return AVERROR_INVALIDDATA;
    Placement at;
    if (!place_in_own_buffer(picture, coded_w, coded_h, &at)) {
        if (int ret = place_copy(picture, coded_w, coded_h, &at); ret < 0) return ret;
    }
    publish(picture, at, layout_, out);
    return 0;
}

}  // namespace tqcodec
