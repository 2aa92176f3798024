// Turning a device image into an encoder frame in device memory, by chip generation.

#include <memory>

#include <spdlog/spdlog.h>

#include "encoder/encoder_cc.h"
#include "encoder/frame_release.h"
#include "internal/chip_ids.h"
#include "tq/tqcv_ops.h"

namespace kova {

namespace {

// Upper bound on w * h for the host bookkeeping buffer, the same limit open_output puts on width *
// height.
constexpr long long kMaxHostBytes = 33554432;

// The library-side image is destroyed only when image_private is non-null, so a descriptor that
// was never created is just deleted.
struct DescriptorDestroy {
    void operator()(tq_image* image) const {
        if (image->image_private != nullptr) tq_image_destroy(*image);
        delete image;
    }
};
// A descriptor made here, destroyed (with the memory the library allocated for it) unless released.
using DescriptorPtr = std::unique_ptr<tq_image, DescriptorDestroy>;

DescriptorPtr new_descriptor() { return DescriptorPtr(new tq_image{}); }

tqcv_rect whole(const tq_image& image) { return tqcv_rect{0, 0, image.width, image.height}; }

// heap_mask chooses which device heaps may supply the memory; the failure is logged here, so
// callers only pass the code on.
int allocate(tq_image& image, int heap_mask) {
    int rc = tq_image_alloc_dev_mem_heap_mask(image, heap_mask);
    if (rc != 0) SPDLOG_ERROR("kova.Encoder: alloc vpu-heap device mem failed, ret: {}", rc);
    return rc;
}

// Converts the whole input to the output's size and format in one VPP call, using linear
// interpolation.
int vpp_convert(tq_handle_t handle, tq_image& input, tq_image& output) {
    tqcv_rect rect = whole(input);
    return tqcv_image_vpp_convert(handle, 1, input, &output, &rect, TQCV_INTER_LINEAR);
}

bool is_rgb_or_gray(tq_image_format_ext format) {
    return format == FORMAT_RGB_PLANAR || format == FORMAT_BGR_PLANAR || format == FORMAT_RGB_PACKED ||
           format == FORMAT_BGR_PACKED || format == FORMAT_GRAY;
}

// Newer chips: one VPP pass converts size and format.
int convert_on_vpp(tq_handle_t handle, tq_image& input, tq_image& picture, int heap_mask) {
    int rc = allocate(picture, heap_mask);
    if (rc != 0) return rc;
    rc = vpp_convert(handle, input, picture);
    if (rc != 0) SPDLOG_ERROR("kova.Encoder: filter input image to encode pix_fmt and size failed, ret: {}", rc);
    return rc;
}

void log_resize_failure(const tq_image& from, const tq_image& to, int rc) {
    SPDLOG_ERROR(
        "kova.Encoder: resize input image to encode shape failed, format {} w {} h {} -> format {} w {} h{}, ret : {} ",
        static_cast<int>(from.image_format), from.width, from.height, static_cast<int>(to.image_format), to.width,
        to.height, rc);
}

// First generation: format conversion at equal size on the tensor unit; a size change only for
// YUV420P output, through a temporary I420 image for RGB and gray inputs.
int convert_first_generation(tq_handle_t handle, tq_image& input, tq_image& picture) {
    SPDLOG_DEBUG("tq_image_to_avframe src tq_image: width={}, height={}, image_format={}", input.width, input.height,
                 static_cast<int>(input.image_format));
    SPDLOG_DEBUG("tq_image_to_avframe dst tq_image: width={}, height={}, image_format={}", picture.width,
                 picture.height, static_cast<int>(picture.image_format));
    // At equal size only the pixel layout changes, for example 1920x1080 packed BGR into 1920x1080
    // I420, so no VPP pass is needed.
    if (input.width == picture.width && input.height == picture.height) {
        int rc = allocate(picture, 4);
        if (rc != 0) return rc;
        rc = tqcv_image_storage_convert(handle, 1, &input, &picture);
        if (rc != 0) SPDLOG_ERROR("kova.Encoder: filter input image to encode pix_fmt failed, ret: {}", rc);
        return rc;
    }
    if (picture.image_format == FORMAT_NV12) {
        SPDLOG_ERROR(
            "kova.Encoder: convert failed. The shape of input image must match the shape specified by the encoder, "
            "when pix_fmt is NV12.");
        return 9;
    }
    // RGB and gray take two steps: first to an I420 image at the input's own size (gray through
    // storage_convert, colour through VPP), then a VPP resize into the picture. tmp is destroyed
    // on return, after the resize.
    if (is_rgb_or_gray(input.image_format)) {
        DescriptorPtr tmp = new_descriptor();
        int rc = tq_image_create(handle, input.height, input.width, FORMAT_YUV420P, DATA_TYPE_EXT_1N_BYTE, tmp.get(),
                                 nullptr);
        if (rc != 0) {
            SPDLOG_ERROR("kova.Encoder: create tmp I420 tq_image failed, ret: {}", rc);
            return rc;
        }
        rc = allocate(*tmp, 6);
        if (rc != 0) return rc;
        rc = input.image_format == FORMAT_GRAY ? tqcv_image_storage_convert(handle, 1, &input, tmp.get())
                                               : vpp_convert(handle, input, *tmp);
        if (rc != 0) {
            SPDLOG_ERROR("kova.Encoder: format input image to tmp I420 tq_image failed, ret: {}", rc);
            return rc;
        }
        rc = allocate(picture, 4);
        if (rc != 0) return rc;
        rc = vpp_convert(handle, *tmp, picture);
        if (rc != 0) log_resize_failure(input, picture, rc);
        return rc;
    }
    // YUV420P input is resized directly; any other format at a different size is refused below.
    if (input.image_format == FORMAT_YUV420P) {
        int rc = allocate(picture, 4);
        if (rc != 0) return rc;
        rc = vpp_convert(handle, input, picture);
        if (rc != 0) log_resize_failure(input, picture, rc);
        return rc;
    }
    SPDLOG_ERROR(
        "kova.Encoder: convert failed. The shape of input image must match the shape specified by the encoder, "
        "when pix_fmt is {}.",
        static_cast<int>(input.image_format));
    return 9;
}

// Hands the picture to the frame: host bookkeeping buffers, device planes in data[4..], strides.
int build_frame(DescriptorPtr picture, const std::shared_ptr<encoder::HostBuffers>& host_buffers, AVFrame* frame) {
    const int w = picture->width;
    const int h = picture->height;
    const bool i420 = picture->image_format == FORMAT_YUV420P;
    tq_image_format_info_t info{};
    tq_mem_desc_t planes[TQ_IMAGE_MAX_PLANES] = {};
    int rc = tq_image_get_format_info(picture.get(), &info);
    if (rc == 0) rc = tq_image_get_device_mem(*picture, planes);
    if (rc != 0) return rc;

    // The host layout follows I420: for 1920x1080 the area is 2073600 and host_size is 3110400,
    // with the second part at offset 2073600, the third at 2592000, and each chroma part 518400
    // bytes.
    const long long area = static_cast<long long>(w) * h;
    if (area <= 0 || area > kMaxHostBytes) return 2;
    auto record = std::make_unique<encoder::FrameRelease>();
    record->host_size = static_cast<size_t>(area * 3 / 2);
    record->host = encoder::take_host_buffer(*host_buffers, record->host_size);
    // The DescriptorPtr still owns the picture at this point and destroys it on return.
    if (record->host == nullptr) return 2;
    record->kept = host_buffers;
    record->second = record->host.get() + area;
    record->third = record->host.get() + area * 5 / 4;
    record->picture = picture.release();

    // owner stays valid after record.release() because buf[0] now holds the record.
    encoder::FrameRelease* owner = record.get();
    frame->buf[0] = av_buffer_create(owner->host.get(), static_cast<size_t>(area), tqBufferDeviceMemFree, owner,
                                     AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) return 2;  // `record` still owns everything
    record.release();
    frame->buf[1] = av_buffer_create(owner->second, static_cast<size_t>(area / 4), tqBufferDeviceMemFree2, nullptr,
                                     AV_BUFFER_FLAG_READONLY);
    // NV12 keeps its chroma interleaved in one plane, so only I420 needs buf[2].
    if (frame->buf[1] != nullptr && i420) {
        frame->buf[2] = av_buffer_create(owner->third, static_cast<size_t>(area / 4), tqBufferDeviceMemFree2, nullptr,
                                         AV_BUFFER_FLAG_READONLY);
    }
    if (frame->buf[1] == nullptr || (i420 && frame->buf[2] == nullptr)) {
        if (i420) {
            SPDLOG_ERROR("kova.Encoder: encode pix format I420, but convert tq_image to AVFrame, buf[2] create failed \n");
        } else {
            SPDLOG_ERROR("kova.Encoder: encode pix format NV12, but convert tq_image to AVFrame, buf[1] create failed \n");
        }
        for (auto& buf : frame->buf) av_buffer_unref(&buf);  // the first releases the picture
        return 2;
    }
    frame->format = Encoder::Encoder_CC::map_tqformat_to_avformat(owner->picture->image_format);
    frame->width = w;
    frame->height = h;
    // data[0..2] all point at the start of the host buffer, while data[4..6] carry the planes'
    // device addresses; both halves of linesize repeat the device strides. At most three planes
    // are filled.
    for (int i = 0; i < info.plane_nb && i < 3; ++i) {
        frame->data[i] = owner->host.get();
        frame->data[4 + i] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tq_mem_get_device_addr(planes[i])));
        frame->linesize[i] = info.stride[i];
        frame->linesize[4 + i] = info.stride[i];
    }
    return 0;
}

}  // namespace

// Only the two formats the encoder produces map; any other format gives -1.
int Encoder::Encoder_CC::map_tqformat_to_avformat(int format) {
    if (format == FORMAT_YUV420P) return AV_PIX_FMT_YUV420P;
    if (format == FORMAT_NV12) return AV_PIX_FMT_NV12;
    return -1;
}

// The luma stride is the width rounded up to a multiple of 32: width 1918 gives a pitch of 1920,
// with I420 chroma strides of 960; NV12 uses the full pitch for its interleaved UV plane.
int Encoder::Encoder_CC::tq_image_to_avframe(tq_handle_t handle, tq_image& image, AVFrame* frame) {
    tq_mem_desc_t input_planes[TQ_IMAGE_MAX_PLANES] = {};
    if (image.image_private == nullptr || tq_image_get_device_mem(image, input_planes) != 0) {
        SPDLOG_ERROR("kova.Encoder: input image does not attach device memory.");
        return 4;
    }
    const int w = params_.at("width");
    const int h = params_.at("height");
    const int pitch = (w + 31) / 32 * 32;
    const bool i420 = pix_fmt_ == AV_PIX_FMT_YUV420P;
    int strides[3] = {pitch, i420 ? pitch / 2 : pitch, pitch / 2};
    DescriptorPtr picture = new_descriptor();
    int rc = tq_image_create(handle, h, w, i420 ? FORMAT_YUV420P : FORMAT_NV12, DATA_TYPE_EXT_1N_BYTE, picture.get(),
                             strides);
    if (rc != 0) {
        SPDLOG_ERROR("kova.Encoder: create encode tq_image failed, ret: {}", rc);
        return rc;
    }
    // The chip id picks the path; the two newer chips differ only in the heap mask used for the
    // picture, and any other chip fails.
    if (chip_id_ == detail::kChipTQ7330) {
        rc = convert_on_vpp(handle, image, *picture, 4);
    } else if (chip_id_ == detail::kChipTQ7350) {
        rc = convert_on_vpp(handle, image, *picture, 2);
    } else if (chip_id_ == detail::kChipTQ7310) {
        rc = convert_first_generation(handle, image, *picture);
    } else {
        SPDLOG_ERROR("kova.Encoder: chip {} not supported yet.", chip_id_);
        rc = 9;
    }
    if (rc != 0) return rc;
    // On success the picture moves into the frame's buffers; on any earlier return the
    // DescriptorPtr destroys it.
    return build_frame(std::move(picture), host_buffers_, frame);
}

}  // namespace kova
