// The luma plane of a YUV420P image as a gray image.
#include <array>
#include <string>

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/image_strides.h"
#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"

namespace kova {

namespace {

using tqcv_support::kRefused;

// Checks done by both forms; `name` starts each message.
int check_gray_pair(const tq_image& input, const tq_image& output, const std::string& name) {
    // Only YUV420P input is accepted, since only its first plane is copied out as gray.
    if (input.image_format != FORMAT_YUV420P) {
        SPDLOG_ERROR("{} error: Input format must be yuv420p!", name);
        print_image(input, "src: ");
        return kRefused;
    }
    // An uncreated output passes here; the TQImage form creates it, the tq_image form refuses it.
    if (!descriptor_created(output)) return 0;
    if (output.width != input.width || output.height != input.height) {
        SPDLOG_ERROR("{} error: The width and height of the output and the output must be equal!", name);
        print_image(input, "src: ");
        print_image(output, "dst: ");
        return kRefused;
    }
    if (output.image_format != FORMAT_GRAY) {
        SPDLOG_ERROR("{} error: Output format must be gray!", name);
        print_image(output, "dst: ");
        return kRefused;
    }
    return 0;
}

// Copies the Y rows into the output's own memory (allocated here when it has none), across both strides.
int copy_luma(tq_handle_t handle, tq_image& input, tq_image& output, const std::string& name) {
    std::array<tq_mem_desc_t, kMaxPlanes> src{}, dst{};
    std::array<int, kMaxPlanes> src_stride{}, dst_stride{};
    if (int ret = tq_image_get_device_mem(input, src.data())) {
        SPDLOG_ERROR("{} error: call tq_image_get_device_mem failed!", name);
        print_image(input, "src: ");
        return ret;
    }
    // An output without device memory gets memory from kImageHeapMask and its plane descriptors
    // are read again.
    if (tq_image_get_device_mem(output, dst.data()) != 0) {
        if (int ret = tq_image_alloc_dev_mem_heap_mask(output, kImageHeapMask)) {
            SPDLOG_ERROR("{} error: call tq_image_alloc_dev_mem_heap_mask failed!", name);
            print_image(output, "dst: ");
            return ret;
        }
        tq_image_get_device_mem(output, dst.data());
    }
    int ret = tq_image_get_stride(input, src_stride.data());
    if (ret == 0) ret = tq_image_get_stride(output, dst_stride.data());
    if (ret) {
        SPDLOG_ERROR("{} error: call tq_image_get_stride failed!", name);
        print_image(input, "src: ");
        print_image(output, "dst: ");
        return ret;
    }
    // Bytes of image data in one row: a 1920-wide one-byte image gives 1920.
    const size_t row = static_cast<size_t>(image_dtype_size(input.data_type)) * input.width;
    // With equal strides the whole plane goes in one copy of stride x height bytes; otherwise each
    // row's data bytes are copied alone, e.g. src stride 2048 and dst stride 1920 give 1080 copies
    // of 1920 bytes at offsets y x 2048 and y x 1920.
    const bool compact = src_stride[0] == dst_stride[0];
    const int rows = compact ? 1 : input.height;
    const size_t bytes = compact ? static_cast<size_t>(src_stride[0]) * input.height : row;
    for (int y = 0; y < rows; ++y) {
        if (int ret = tq_memcpy_d2d_byte(handle, dst[0], static_cast<size_t>(y) * dst_stride[0], src[0],
                                         static_cast<size_t>(y) * src_stride[0], bytes)) {
            SPDLOG_ERROR("{} error: call tq_memcpy_d2d_byte failed!", name);
            print_image(input, "src: ");
            print_image(output, "dst: ");
            return ret;
        }
    }
    return 0;
}

}  // namespace

int Tqcv::convert_yuv420p_to_gray(TQImage& input, TQImage& output) {
    const std::string name = "convert_yuv420p_to_gray";
    if (int ret = check_gray_pair(input.data(), output.data(), name)) return ret;
    // A new output is gray, the input's size and data type, and allocated before the copy.
    if (!output.is_created()) {
        output.create(handle_, input.height(), input.width(), FORMAT_GRAY, input.dtype());
        output.allocate();
    }
    return copy_luma(raw(), input.data(), output.data(), name);
}

// The descriptor form takes the same path as convert_yuv420p_to_gray_.
int Tqcv::convert_yuv420p_to_gray(tq_image& input, tq_image& output) { return convert_yuv420p_to_gray_(input, output); }

int Tqcv::convert_yuv420p_to_gray_(tq_image& input, tq_image& output) {
    const std::string name = "convert_yuv420p_to_gray_";
    if (int ret = check_gray_pair(input, output, name)) return ret;
    // The descriptor form cannot create an output, so an uncreated one is refused; its message is
    // the size-mismatch text.
    if (!descriptor_created(output)) {
        SPDLOG_ERROR("{} error: The width and height of the output and the output must be equal!", name);
        return kRefused;
    }
    return copy_luma(raw(), input, output, name);
}

}  // namespace kova
