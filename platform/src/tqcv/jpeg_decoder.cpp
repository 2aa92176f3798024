// The hardware JPEG decoder: baseline pictures of even size into planar YUV of their own chroma
// sampling, or gray. Everything else is refused so that callers take their software path.

#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "operation.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// Frame header of a JPEG stream: size, component count and the luma sampling factors.
struct JpegFrame {
    // Filled by read_frame from the first SOF segment; width and height are the header's values,
    // not the decoded picture's.
    int width = 0;
    int height = 0;
    int components = 0;
    // High and low nibble of the first component's sampling byte.
    int h = 0, v = 0;      // luma sampling
    // Cleared when any component after the first has a sampling byte other than 0x11.
    bool chroma_1x1 = true;  // both chroma components sampled once per block
};

// Walks marker segments after SOI (each is 0xFF, a marker byte and a big-endian length that counts
// itself) and stops at the first SOF. Returns false without SOI, on a byte other than 0xFF where a
// marker should start, on a length below 2 or past the end, or when no SOF comes first.
bool read_frame(const uchar* data, size_t size, JpegFrame* frame) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return false;
        const uchar marker = data[pos + 1];
        // Two 0xFF in a row: step one byte so the second 0xFF is read as the marker prefix.
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        // Bytes 0x00 0x11 give 17: two length bytes plus 15 of payload.
        const size_t length = (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
        if (length < 2 || pos + 2 + length > size) return false;
        // Every SOFn marker in C0 to CF counts, baseline or not; C4, C8 and CC are other segments.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // Payload layout: precision s[0], height s[1..2], width s[3..4], component count s[5],
            // then three bytes per component (id, sampling, table), so the first sampling byte is
            // s[7].
            const uchar* s = data + pos + 4;
            if (length < 8) return false;
            frame->height = (s[1] << 8) | s[2];
            frame->width = (s[3] << 8) | s[4];
            frame->components = s[5];
            // The segment must hold 2 length bytes, 6 header bytes and 3 per component: 3
            // components need a length of at least 17.
            if (length < 8 + 3 * static_cast<size_t>(frame->components) || frame->components < 1) return false;
            frame->h = s[7] >> 4;
            frame->v = s[7] & 15;
            for (int c = 1; c < frame->components; ++c) {
                if (s[7 + 3 * c] != 0x11) frame->chroma_1x1 = false;
            }
            return true;
        }
        pos += 2 + length;
    }
    return false;
}

// The output format of a frame, -1 when the decoder refuses it.
int output_format(const JpegFrame& f) {
    // Odd sizes are refused, e.g. 641x480.
    if (f.width % 2 != 0 || f.height % 2 != 0) return -1;
    if (f.components == 1) return FORMAT_GRAY;
    if (f.components != 3 || !f.chroma_1x1) return -1;
    // Luma sampled 2x2 against chroma 1x1 means chroma at half width and half height.
    if (f.h == 2 && f.v == 2) return FORMAT_YUV420P;
    if (f.h == 2 && f.v == 1) return FORMAT_YUV422P;
    if (f.h == 1 && f.v == 1) return FORMAT_YUV444P;
    return -1;
}

// Parses the header, picks the output format, decodes with OpenCV and writes the planes. *dst is
// written only on success, and an image created here is destroyed on a later failure.
tq_status_t decode_one(tq_handle_t handle, const uchar* data, size_t size, tq_image* dst) {
    JpegFrame frame;
    if (!read_frame(data, size, &frame)) return TQ_ERR_PARAM;
    const int format = output_format(frame);
    if (format < 0) return TQ_ERR_NOT_SUPPORTED;
    // Wraps the caller's bytes without copying; imdecode only reads them.
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<uchar*>(data));
    // Ignoring orientation keeps the decoded size equal to the header's, which the next check
    // relies on.
    const int flags = cv::IMREAD_IGNORE_ORIENTATION | (format == FORMAT_GRAY ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    const cv::Mat picture = cv::imdecode(bytes, flags);
    if (picture.empty() || picture.cols != frame.width || picture.rows != frame.height) return TQ_ERR_PARAM;

    tq_image image{};
    if (tq_status_t s = tq_image_create(handle, frame.height, frame.width, static_cast<tq_image_format_ext>(format),
                                        DATA_TYPE_EXT_1N_BYTE, &image, nullptr);
        s != TQ_SUCCESS) {
        return s;
    }
    Surface out;
    tq_status_t s = give_memory(image);
    if (s == TQ_SUCCESS) s = surface(handle, image, &out);
    if (s != TQ_SUCCESS) {
        // The image exists by now, so it is destroyed rather than leaked.
        tq_image_destroy(image);
        return s;
    }
    if (format == FORMAT_GRAY) {
        picture.copyTo(out.mat(0, out.height, out.width));
    } else {
        // Colour pictures are decoded as BGR and converted into out's planes.
        bgr_to_yuv(picture, out);
    }
    *dst = image;
    return TQ_SUCCESS;
}

}  // namespace

extern "C" {

// All arguments are checked before anything is decoded, and pictures are decoded in order. On the
// first failure every earlier image is destroyed, so the call fills all num outputs or none.
tq_status_t tqcv_image_jpeg_dec(tq_handle_t handle, void** bytes, size_t* sizes, int num, tq_image* dst, int flags) {
    TQCV_INJECTION_POINT();
    if (bytes == nullptr || sizes == nullptr || dst == nullptr || num < 1 || flags != 0) return TQ_ERR_PARAM;
    if (tq_get_devid(handle) < 0) return TQ_ERR_DEVICE;
    for (int i = 0; i < num; ++i) {
        // An output that already exists is refused, so it is never overwritten.
        if (bytes[i] == nullptr || created(dst[i]) != nullptr) return TQ_ERR_PARAM;
    }
    for (int i = 0; i < num; ++i) {
        if (tq_status_t s = decode_one(handle, static_cast<const uchar*>(bytes[i]), sizes[i], &dst[i]);
            s != TQ_SUCCESS) {
            for (int j = 0; j < i; ++j) {  // nothing half-decoded stays behind
                tq_image_destroy(dst[j]);
                // Reset so the caller is not left holding a destroyed image.
                dst[j] = tq_image{};
            }
            return s;
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
