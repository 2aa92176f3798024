// Reading one decoded frame into a device image.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <tq/tqcv.h>

#include "decoder/decoder_cc.h"
#include "image/descriptor.h"
#include "decoder/hw_frame_image.h"
#include "image/print_image.h"
#include "kova/status.h"

namespace kova {

namespace {

// Consecutive failed reads (grab failures or frames with no size) after which each read_ first
// backs off and reopens the input; a successful conversion sets the count back to zero.
constexpr int kFailuresBeforeReopen = 20;

// The YUVJ formats mean full range whatever color_range holds, so they count alongside an explicit
// JPEG range.
bool is_full_range(const AVFrame* f) {
    return f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
           f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
}

// The luma plane has the full height and each chroma plane half of it rounded up, e.g. height 1081
// gives 541 chroma rows.
int plane_rows(const tq_image& image, int plane) {
    return plane == 0 ? image.height : (image.height + 1) / 2;
}

// A YUV420P image of the frame's size with memory of its own; 0 or the read's status.
int new_yuv420p_image(tq_handle_t raw, const AVFrame* f, int* strides, ScopedImage& made) {
    // Strides are passed through as given: nullptr from the host path, the decoder's device
    // pitches from the device path.
    if (int ret = made.create(raw, f->height, f->width, FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE, strides)) {
        SPDLOG_ERROR("Decoder read failed, tq_image_create() ret: {}.", ret);
        return KOVA_ERR_IMAGE_INIT;
    }
    // The memory belongs to made until the caller releases it, so an early return frees both
    // descriptor and memory.
    if (int ret = tq_image_alloc_dev_mem_heap_mask(made.get(), kImageHeapMask)) {
        SPDLOG_ERROR("tq_image_alloc_dev_mem_heap_mask err={}", ret);
        return KOVA_ERR_DEV_MALLOC;
    }
    return 0;
}

}  // namespace

// Wraps the frame's device planes in a temporary source image without copying, then converts into
// the caller's image on the image unit. If the caller's image has no descriptor or a zero size, a
// BGR planar image of the frame size is made and allocated, and it replaces the caller's image
// only after the conversion succeeds. On any failure the caller's image is left as it was.
int Decoder::Decoder_CC::nv12_frame_to_image(tq_handle_t raw, tq_image& image) {
    const AVFrame* f = frame.get();
    ScopedImage source;
    AttachResult attached;
    // Compressed frames are attached at the codec's coded size, which can differ from the frame
    // size; the crop below limits the conversion to the frame's width and height.
    if (frame_is_compressed(f)) {
        SPDLOG_DEBUG("coded_width {} coded_height {}", codec.coded_width(), codec.coded_height());
        SPDLOG_DEBUG("width {} height {}", f->width, f->height);
        attached = attach_compressed(raw, f, codec.coded_width(), codec.coded_height(), source);
    } else {
        attached = attach_nv12(raw, f, source);
    }
    // The attach result names the failing step, and that step chooses which status code is
    // returned.
    if (attached.step == AttachResult::kCreate) {
        SPDLOG_ERROR("nv12_frame_to_image failed, tq_image_create ret: {}.", attached.status);
        return KOVA_ERR_IMAGE_INIT;
    }
    if (attached.step == AttachResult::kAttach) {
        SPDLOG_ERROR("nv12_frame_to_image failed, tq_image_attach ret: {}.", attached.status);
        return KOVA_ERR_IMAGE_TQCV;
    }
    ScopedImage made;  // destroyed on failure, handed to the caller on success
    // An existing descriptor with a non-zero size is written in place; otherwise a new image is
    // made.
    if (!descriptor_created(image) || image.width == 0 || image.height == 0) {
        if (int ret = made.create(raw, f->height, f->width, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, nullptr)) {
            SPDLOG_ERROR("nv12_frame_to_image failed, tq_image_create() ret: {}.", ret);
            return KOVA_ERR_IMAGE_INIT;
        }
        if (int ret = tq_image_alloc_dev_mem(made.get(), 1)) {
            SPDLOG_ERROR("nv12_frame_to_image failed, alloc_dev_mem() ret: {}.", ret);
            return KOVA_ERR_DEV_MALLOC;
        }
    }
    tq_image& target = made.created() ? made.get() : image;
    // The crop covers the whole visible picture from the origin, so any coded-size margin of a
    // compressed source is not converted.
    tqcv_rect crop{0, 0, f->width, f->height};
    int ret = 0;
    // The switch chooses the explicit BT.601 YPbPr matrix over the plain convert call.
    if (switches.use_csc_ypbpr) {
        spdlog::trace("kova.Decoder: using CSC_YPbPr2RGB_BT601");
        ret = tqcv_image_vpp_csc_matrix_convert(raw, 1, source.get(), &target, TQCV_CSC_YPBPR2RGB_BT601, nullptr,
                                                TQCV_INTER_LINEAR, &crop);
    } else {
        ret = tqcv_image_vpp_convert(raw, 1, source.get(), &target, &crop, TQCV_INTER_LINEAR);
        if (ret) SPDLOG_ERROR("tq_image_vpp_convert err={}", ret);
    }
    // Both images are logged for diagnosis; made, if it was created, is destroyed when it leaves
    // scope.
    if (ret) {
        print_image(source.get(), " src:");
        print_image(target, " dst:");
        return KOVA_ERR_IMAGE_TQCV;
    }
    // When the caller's own image was the target, it already holds the result and is not replaced.
    if (made.created()) image = made.release();
    return 0;
}

// Handles frames in host memory and device frames in any format other than NV12 or YUV420P. Such a
// frame is first converted on the host to limited-range YUV420P if needed. Its rows are then
// packed to the strides of a new device image and copied up in one call.
int Decoder::Decoder_CC::host_frame_to_image(tq_handle_t raw, tq_image& image) {
    const AVFrame* f = frame.get();
    // Other layouts and full-range pictures become limited-range YUV420P, the one matrix the
    // image unit converts with.
    if (f->format != AV_PIX_FMT_YUV420P || is_full_range(f)) {
        // host_frame is allocated once and reused; the unref drops the previous frame's buffers
        // before new ones are requested with 16-byte alignment.
        if (!host_frame) host_frame.reset(av_frame_alloc());
        AVFrame* out = host_frame.get();
        av_frame_unref(out);
        out->format = AV_PIX_FMT_YUV420P;
        out->width = f->width;
        out->height = f->height;
        // The cached scaler is handed over to sws_getCachedContext, which reuses it when sizes and
        // formats match and frees it otherwise. The result is stored back just below. A failed
        // buffer allocation yields nullptr, which also drops the old scaler.
        SwsContext* scaler = host_frame && av_frame_get_buffer(out, 16) == 0
                                 ? sws_getCachedContext(host_scaler.release(), f->width, f->height,
                                                        static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                                        AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr)
                                 : nullptr;
        host_scaler.reset(scaler);
        if (scaler == nullptr) {
            SPDLOG_ERROR("Decoder read failed, no host conversion from pixel format {}.", f->format);
            return KOVA_ERR_IMAGE_CONVERT;
        }
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        // The source range follows the frame and the output is limited range. Brightness is 0, and
        // contrast and saturation are 1<<16, which is 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler, bt601, is_full_range(f) ? 1 : 0, bt601, 0, 0, 1 << 16, 1 << 16);
        // sws_scale returns the height of the output it wrote, so anything short of the full
        // height counts as failure.
        if (sws_scale(scaler, f->data, f->linesize, 0, f->height, out->data, out->linesize) != f->height) {
            SPDLOG_ERROR("Decoder read failed, host conversion of pixel format {} failed.", f->format);
            return KOVA_ERR_IMAGE_CONVERT;
        }
        // From here on, f is the converted host frame rather than the decoder's frame.
        f = out;
    }
    ScopedImage made;
    if (int ret = new_yuv420p_image(raw, f, nullptr, made)) return ret;
    int strides[kMaxPlanes] = {};
    // The strides the library chose for the new image decide whether each plane needs repacking.
    tq_image_get_stride(made.get(), strides);
    // Rows are packed to the image's strides where the frame's line sizes differ.
    std::vector<std::vector<uint8_t>> staging(3);
    void* planes[3] = {};
    for (int p = 0; p < 3; ++p) {
        const int rows = plane_rows(made.get(), p);
        if (f->linesize[p] == strides[p]) {
            planes[p] = f->data[p];
            continue;
        }
        // Each row copies the narrower of the two widths. For example, with linesize 1952 and
        // stride 1920, 1920 bytes go per row. Bytes of a wider stride stay zero from the assign.
        const int row_bytes = std::min(strides[p], f->linesize[p]);
        staging[p].assign(static_cast<size_t>(strides[p]) * rows, 0);
        for (int r = 0; r < rows; ++r) {
            std::copy_n(f->data[p] + static_cast<ptrdiff_t>(r) * f->linesize[p], row_bytes,
                        staging[p].data() + static_cast<size_t>(r) * strides[p]);
        }
        planes[p] = staging[p].data();
    }
    // The staging buffers are still in scope here, so the plane pointers stay valid for the copy.
    if (int ret = tq_image_copy_host_to_device(made.get(), planes)) {
        SPDLOG_ERROR("Decoder read failed, tq_image_copy_host_to_device() ret: {}.", ret);
        return KOVA_ERR_DEV_MCOPY;
    }
    // The image is handed to the caller only after the upload succeeded.
    image = made.release();
    return 0;
}

int Decoder::Decoder_CC::device_yuv420p_to_image(tq_handle_t raw, tq_image& image) {
    // The frame's memory goes back to the decoder's pool with the next frame, so the picture is
    // copied on the device into memory of the image's own.
    const AVFrame* f = frame.get();
    // The frame's device pitches in linesize[4..6] become the new image's strides, so each plane
    // copies as one block without repacking.
    int strides[3] = {f->linesize[4], f->linesize[5], f->linesize[6]};
    ScopedImage made;
    if (int ret = new_yuv420p_image(raw, f, strides, made)) return ret;
    tq_mem_desc_t planes[kMaxPlanes] = {};
    tq_image_get_device_mem(made.get(), planes);
    for (int p = 0; p < 3; ++p) {
        // Bytes per plane are stride times rows, e.g. a 1920-byte luma stride over 1080 rows gives
        // 2073600; chroma uses the rounded-up half height.
        const size_t size = static_cast<size_t>(strides[p]) * plane_rows(made.get(), p);
        const tq_mem_desc_t from = tq_mem_from_device(reinterpret_cast<uintptr_t>(f->data[4 + p]),
                                                      static_cast<unsigned>(size));
        if (int ret = tq_memcpy_d2d_byte(raw, planes[p], 0, from, 0, size)) {
            SPDLOG_ERROR("Decoder read failed, tq_memcpy_d2d_byte() ret: {}.", ret);
            return KOVA_ERR_DEV_MCOPY;
        }
    }
    image = made.release();
    return 0;
}

// reopen_attempts 0 waits 0 ms; 1, 2 and 3 wait 100, 200 and 400 ms; the shift is capped at 6, so
// every attempt from the sixth on waits 3200 ms.
void Decoder::Decoder_CC::back_off_before_reopen() {
    // Bounded exponential delay between reopening attempts of a failing input.
    const int shift = std::min(reopen_attempts, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(reopen_attempts == 0 ? 0 : 50 << shift));
    ++reopen_attempts;
}

int Decoder::Decoder_CC::read_(tq_handle_t raw, int device_id, tq_image& image, tq_image* target,
                               bool* into_target) {
    // The handle is stored before the device check, so it is kept even when the read is refused.
    handle = raw;
    const int handle_device = tq_get_devid(raw);
    if (handle_device != tpu_id) {
        SPDLOG_ERROR("Input Handle error, Decoder TPU:{} vs. Handle TPU:{}", tpu_id, handle_device);
        return KOVA_ERR_DEV_HANDLE;
    }
    // Still pictures skip the open check, the reopen logic and failure counting.
    if (still) return decode_still(device_id, image);
    if (!opened) return KOVA_ERR_DECODER_OPEN_INPUT;
    if (failures >= kFailuresBeforeReopen) {
        back_off_before_reopen();
        reopen();
    }
    // End of input is reported as such and is not counted as a failure.
    if (!grab()) {
        if (eof()) return KOVA_ERR_DECODER_EOF;
        ++failures;
        return KOVA_ERR_DECODER_READ;
    }
    const AVFrame* f = frame.get();
    // A frame with no size is taken from the codec but unusable, so it counts as both a failure
    // and a lost picture.
    if (f->width <= 0 || f->height <= 0) {
        SPDLOG_ERROR("fatal error: {} {}", f->width, f->height);
        ++failures;
        ++pictures_lost;
        return KOVA_ERR_DECODER_READ;
    }
    int ret = 0;
    // Device NV12 goes through the image unit, and device YUV420P is copied on the device;
    // everything else takes the host path. into_target is written only here, and only the NV12
    // path can write into target.
    if (f->format == AV_PIX_FMT_NV12 && frame_on_device(f)) {
        if (into_target != nullptr) *into_target = target != nullptr;
        ret = nv12_frame_to_image(raw, target != nullptr ? *target : image);
        if (ret) {
            SPDLOG_ERROR("Decoder read failed, nv12_frame_to_image() ret: {}.", ret);
            ret = KOVA_ERR_IMAGE_CONVERT;
        }
    } else if (f->format == AV_PIX_FMT_YUV420P && frame_on_device(f)) {
        ret = device_yuv420p_to_image(raw, image);
    } else {
        ret = host_frame_to_image(raw, image);
    }
    // Only a picture that reached an image clears both the failure count and the back-off.
    if (ret == 0) {
        failures = 0;
        reopen_attempts = 0;
    } else {
        ++pictures_lost;  // the picture was taken from the codec
    }
    return ret;
}

}  // namespace kova
