// Images over tensor memory, tensors over image memory, and images over matrices.
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/ranges.h>
#include <pybind11/pybind11.h>
#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>

#include "image/descriptor.h"
#include "cvwrapper/image_types.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

namespace {

// Height and width read from the tensor's shape at positions `at` and `at` + 1.
std::pair<int, int> size_from_shape(const Tensor& tensor, size_t at) {
    const auto& shape = tensor.shape();
    // A shape must reach index at + 1; for at = 2 that needs at least four dimensions.
    if (shape.size() < at + 2) {
        SPDLOG_ERROR("tensor_to_tq_image error: a tensor of {} dimensions has no height and width at {} and {}!",
                     shape.size(), at, at + 1);
        throw KovaTQImageError("invalid argument");
    }
    // For example an NCHW shape [1, 3, 480, 640] read at 2 gives height 480 and width 640.
    return {shape[at], shape[at + 1]};
}

// Sets at to the height's position for the layout and picks RGB or BGR by bgr2rgb; any layout
// other than "nchw" or "nhwc" throws std::invalid_argument.
tq_image_format_ext layout_format(const std::string& layout, bool bgr2rgb, size_t& at) {
    if (layout == "nchw") {
        at = 2;
        return bgr2rgb ? FORMAT_RGB_PLANAR : FORMAT_BGR_PLANAR;
    }
    if (layout == "nhwc") {
        at = 1;
        return bgr2rgb ? FORMAT_RGB_PACKED : FORMAT_BGR_PACKED;
    }
    throw std::invalid_argument("Invalid layout!");
}

// Position of height in the shape for a format, or throws std::invalid_argument.
size_t format_position(tq_image_format_ext format, bool gray_allowed) {
    // Gray is accepted only for single images; the array form passes false and so refuses it.
    if (format == FORMAT_RGB_PLANAR || format == FORMAT_BGR_PLANAR || (gray_allowed && format == FORMAT_GRAY))
        return 2;
    if (format == FORMAT_RGB_PACKED || format == FORMAT_BGR_PACKED) return 1;
    throw std::invalid_argument("Invalid format!");
}

// A single image over a tensor reads [N, C, H, W] (planar, gray) or [N, H, W, C] (packed): the
// channel count must be the format's, or the image would describe memory the tensor does not hold.
void require_format_shape(const Tensor& tensor, tq_image_format_ext format) {
    const auto& shape = tensor.shape();
    const bool packed = format == FORMAT_RGB_PACKED || format == FORMAT_BGR_PACKED;
    const int channels = format == FORMAT_GRAY ? 1 : 3;
    // For BGR_PLANAR, [1, 3, 480, 640] passes while [1, 480, 640, 3] fails because index 1 holds
    // 480, not 3.
    if (shape.size() != 4 || shape[packed ? 3 : 1] != channels || shape[0] < 1) {
        SPDLOG_ERROR("tensor_to_tq_image error: a tensor of shape [{}] is no {} image of {} channel(s)!",
                     fmt::join(shape, ", "), packed ? "NHWC" : "NCHW", channels);
        throw KovaTQImageError("invalid argument");
    }
}

// The planes of `img` laid one after the other from the start of `mem`, each exactly its own size;
// refuses memory that does not hold them all.
std::array<tq_mem_desc_t, kMaxPlanes> planes_over(const tq_image& img, const tq_mem_desc_t& mem) {
    std::array<int, kMaxPlanes> sizes{};
    const int count = tq_image_get_plane_num(img);
    // A plane count outside 1..kMaxPlanes or a failed size query throws before any descriptor is
    // built.
    if (count < 1 || count > kMaxPlanes || tq_image_get_byte_size(img, sizes.data()) != 0) {
        SPDLOG_ERROR("tensor_to_tq_image error: the image's plane sizes are unknown!");
        throw KovaTQImageError("tqcv api fail");
    }
    std::array<tq_mem_desc_t, kMaxPlanes> planes{};
    // The running offset is 64-bit, so summing the plane sizes cannot overflow int before the
    // comparison with the tensor size.
    unsigned long long offset = 0;
    for (int i = 0; i < count; ++i) {
        planes[i] = mem;
        planes[i].u.device.device_addr += offset;
        planes[i].size = static_cast<unsigned int>(sizes[i]);
        offset += static_cast<unsigned long long>(sizes[i]);
    }
    // For example three planes of 307200 bytes need 921600 bytes; a smaller tensor is refused.
    if (offset > mem.size) {
        SPDLOG_ERROR("tensor_to_tq_image error: the image needs {} bytes, the tensor holds {}!", offset, mem.size);
        throw KovaTQImageError("invalid argument");
    }
    return planes;
}

}  // namespace

// The height position from layout_format is not needed here; the format overload works it out
// again.
void Tqcv::tensor_to_tq_image(Tensor& tensor, TQImage& img, bool bgr2rgb, std::string layout) {
    size_t at = 0;
    const tq_image_format_ext format = layout_format(layout, bgr2rgb, at);
    tensor_to_tq_image(tensor, img, format);
}

void Tqcv::tensor_to_tq_image(Tensor& tensor, TQImage& img, tq_image_format_ext format) {
    const auto [h, w] = size_from_shape(tensor, format_position(format, true));
    const tq_image_data_format_ext dtype = get_tq_image_data_format_kova(tensor.dtype());
    // Everything is checked before the caller's image changes.
    const bool reused = img.is_created() && !img.need_to_free();
    std::array<tq_mem_desc_t, kMaxPlanes> planes{};
    if (reused) {
        planes = planes_over(img.data(), tensor.dev_data());
        // The old planes are detached only after planes_over has accepted the new ones.
        img.detach();
    } else {
        require_format_shape(tensor, format);
        // An image that owns memory is destroyed before it is created again over the tensor.
        if (img.need_to_free()) img.destroy();
        img.create(handle_, h, w, format, dtype);
        planes = planes_over(img.data(), tensor.dev_data());
    }
    if (int ret = tq_image_attach(img.data(), planes.data())) {
        SPDLOG_ERROR("tensor_to_tq_image err={}, tq_image_attach failed", ret);
        throw KovaTQImageError("tqcv api fail");
    }
}

TQImage Tqcv::tensor_to_tq_image(Tensor& tensor, bool bgr2rgb, std::string layout) {
    TQImage img;
    tensor_to_tq_image(tensor, img, bgr2rgb, layout);
    return img;
}

TQImage Tqcv::tensor_to_tq_image(Tensor& tensor, tq_image_format_ext format) {
    TQImage img;
    tensor_to_tq_image(tensor, img, format);
    return img;
}

template <std::size_t N>
void Tqcv::tensor_to_tq_image(Tensor& tensor, TQImageArray<N>& img, tq_image_format_ext format) {
    const auto& shape = tensor.shape();
    // The batch dimension must equal N exactly: a tensor of 4 images fills only a TQImageArray<4>.
    if (shape.empty() || shape[0] != static_cast<int>(N)) {
        SPDLOG_ERROR("Batch size mis-matched, Tensor batch size: {}, TQImageArray size: {}!",
                     shape.empty() ? 0 : shape[0], N);
        throw KovaTQImageError("invalid argument");
    }
    const auto [h, w] = size_from_shape(tensor, format_position(format, false));
    require_format_shape(tensor, format);
    const tq_image_data_format_ext dtype = get_tq_image_data_format_kova(tensor.dtype());
    // The N descriptors are created without memory, then the tensor's single block is split across
    // them in order.
    img.create_not_alloc(handle_, h, w, format, dtype, nullptr);
    if (int ret = tq_image_attach_contiguous_mem(static_cast<int>(N), img.data(), tensor.dev_data())) {
        SPDLOG_ERROR("tensor_to_tq_image err={}, tq_image_attach_contiguous_mem failed", ret);
        throw KovaTQImageError("tqcv api fail");
    }
}

template <std::size_t N>
void Tqcv::tensor_to_tq_image(Tensor& tensor, TQImageArray<N>& img, bool bgr2rgb, std::string layout) {
    size_t at = 0;
    tensor_to_tq_image(tensor, img, layout_format(layout, bgr2rgb, at));
}

void Tqcv::tq_image_to_tensor(TQImage& image, Tensor& tensor) {
    // A zero result means the planes are not contiguous, which a single tensor could not describe.
    if (image.check_contiguous_memory() == 0) {
        SPDLOG_ERROR("tq_image err = input tq_image must be contiguous!");
        throw KovaTQImageError("invalid argument");
    }
    const tq_data_type_e dtype = get_tq_data_type_kova(image.dtype());
    std::array<tq_mem_desc_t, kMaxPlanes> planes{};
    std::array<int, kMaxPlanes> strides{};
    if (int ret = tq_image_get_device_mem(image.data(), planes.data())) {
        SPDLOG_ERROR("tq_image_to_tensor err={}, tq_image_get_device_mem failed", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    if (int ret = tq_image_get_stride(image.data(), strides.data())) {
        SPDLOG_ERROR("tq_image_to_tensor err={}, tq_image_get_stride failed", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    const int h = image.height();
    const int w = image.width();
    std::vector<int> shape;
    switch (image.format()) {
        case FORMAT_RGB_PLANAR:
        // Planar color becomes [1, 3, H, W], packed color [1, H, W, 3], gray [1, 1, H, W]; any
        // other format throws.
        case FORMAT_BGR_PLANAR: shape = {1, 3, h, w}; break;
        case FORMAT_RGB_PACKED:
        case FORMAT_BGR_PACKED: shape = {1, h, w, 3}; break;
        case FORMAT_GRAY: shape = {1, 1, h, w}; break;
        default:
            SPDLOG_ERROR("Image format not supported, Please convert it first.");
            throw KovaTQImageError("not supported");
    }
    tensor.reset(shape, dtype);
    // The tensor takes the first plane's memory as its own, so the other planes are reached only
    // because the memory is contiguous.
    tensor.reset_dev_data(planes[0]);
}

Tensor Tqcv::tq_image_to_tensor(TQImage& image) {
    // The shape and data type given here are placeholders: tq_image_to_tensor resets both from the
    // image.
    Tensor tensor(handle_, {}, TQ_FLOAT32, false, false);
    tq_image_to_tensor(image, tensor);
    return tensor;
}

template <std::size_t N>
void Tqcv::tq_image_to_tensor(TQImageArray<N>& image, Tensor& tensor) {
    const tq_image_format_ext format = image[0].image_format;
    // Only the first image's format is checked; planar RGB, planar BGR and packed BGR are
    // accepted.
    if (format != FORMAT_RGB_PLANAR && format != FORMAT_BGR_PLANAR && format != FORMAT_BGR_PACKED) {
        SPDLOG_ERROR("Only support image format BGR or RGB. Not support {}. Please convert it first.",
                     static_cast<int>(format));
        throw KovaTQImageError("not supported");
    }
    // An array for which check_need_free is false is refused before the conversion.
    if (!image.check_need_free()) {
        SPDLOG_ERROR("input TQImage doesn't have continuous memory!");
        throw KovaTQImageError("invalid argument");
    }
    image.to_tensor(tensor);
}

template <std::size_t N>
Tensor Tqcv::tq_image_to_tensor(TQImageArray<N>& image) {
    Tensor tensor(handle_, {}, TQ_FLOAT32, false, false);
    tq_image_to_tensor(image, tensor);
    return tensor;
}

int Tqcv::tq_image_to_mat(TQImage& image, cv::Mat& mat) {
    // On failure any toMAT status is reported as KOVA_ERR_IMAGE_CONVERT.
    if (int ret = cv::tqcv::toMAT(&image.data(), mat, true, cv::tqcv::kTqcvCscToBgr)) {
        SPDLOG_ERROR("tq_image_to_mat toMAT() failed, ret {}", ret);
        return KOVA_ERR_IMAGE_CONVERT;
    }
    return 0;
}

cv::Mat Tqcv::tq_image_to_mat(TQImage& image) {
    return KOVA_TQCV_RETURNING(cv::Mat, "tq_image_to_mat", tq_image_to_mat(image, output));
}

int Tqcv::mat_to_tq_image(cv::Mat& mat, TQImage& image) {
    // An empty matrix is refused before the caller's image is destroyed.
    if (mat.rows == 0 || mat.cols == 0) {
        SPDLOG_ERROR("mat_to_tq_image err = input mat must not empty!");
        return KOVA_ERR_IMAGE_EMPTY;
    }
    image.destroy();
    // Copying a cv::Mat copies its header and shares its data, and caching the shared copy keeps
    // that data alive for the image.
    auto kept = std::make_shared<cv::Mat>(mat);
    tq_image wrapped{};
    if (int ret = cv::tqcv::toTQI(*kept, &wrapped, true)) {
        SPDLOG_ERROR("mat_to_tq_image toTQI() failed, ret {}.", ret);
        // Any toTQI failure is reported as KOVA_ERR_IMAGE_SHAPE.
        return KOVA_ERR_IMAGE_SHAPE;
    }
    image = std::move(wrapped);
    image.cache_ost_mat(kept);
    return 0;
}

TQImage Tqcv::mat_to_tq_image(cv::Mat& mat) {
    return KOVA_TQCV_RETURNING(TQImage, "mat_to_tq_image", mat_to_tq_image(mat, output));
}

int Tqcv::mat_to_tq_image(py::array_t<uint8_t>& input_array, TQImage& image) {
    spdlog::trace("before import numpy");
    py::module_ numpy = py::module_::import("numpy");
    spdlog::trace("after import numpy");
    py::array array = input_array;
    // A non C-contiguous array is copied into a contiguous uint8 array, so its rows lie end to end
    // for the copies below.
    if (!(array.flags() & py::array::c_style)) array = numpy.attr("ascontiguousarray")(array, "uint8");
    // Only H x W x 3 arrays are accepted; gray or four-channel arrays return KOVA_ERR_IMAGE_SHAPE.
    if (array.ndim() != 3) {
        SPDLOG_ERROR("mat_to_tq_image failed, input mat's ndim must be 3!");
        return KOVA_ERR_IMAGE_SHAPE;
    }
    if (array.shape(2) != 3) {
        SPDLOG_ERROR("This mat has invalid channel num: {}", array.shape(2));
        return KOVA_ERR_IMAGE_SHAPE;
    }
    const int rows = static_cast<int>(array.shape(0));
    const int cols = static_cast<int>(array.shape(1));
    cv::Mat mat;
    // The matrix is 8-bit three-channel and created on the handle's device, so mat_to_tq_image can
    // wrap it.
    if (!cv::tqcv::create(mat, rows, cols, CV_8UC3, handle_.get_device_id())) {
        SPDLOG_ERROR("mat_to_tq_image failed, device matrix of {}x{} not created.", rows, cols);
        return KOVA_ERR_IMAGE_CONVERT;
    }
    const size_t row_bytes = static_cast<size_t>(cols) * 3;
    const auto* src = static_cast<const uchar*>(array.data());
    // A 640-column array has 1920-byte rows; when the matrix step equals that the data goes in one
    // copy, otherwise row by row past each row's padding.
    if (mat.step[0] == row_bytes) {
        std::memcpy(mat.data, src, row_bytes * rows);
    } else {
        for (int y = 0; y < rows; ++y) std::memcpy(mat.ptr(y), src + row_bytes * y, row_bytes);
    }
    // The local matrix header is released on return, but the copy cached inside the image keeps
    // the device memory.
    if (int ret = mat_to_tq_image(mat, image)) {
        SPDLOG_ERROR("mat_to_tq_image failed, ret {}.", ret);
        return KOVA_ERR_IMAGE_CONVERT;
    }
    return 0;
}

TQImage Tqcv::mat_to_tq_image(py::array_t<uint8_t>& input_array) {
    return KOVA_TQCV_RETURNING(TQImage, "mat_to_tq_image", mat_to_tq_image(input_array, output));
}

// The array conversions are instantiated for batch sizes 2, 3, 4 and 8 only; the tensor-returning
// array form below covers more sizes.
#define KOVA_TQCV_INTEROP(N)                                                                                    \
    template void Tqcv::tensor_to_tq_image<N>(Tensor&, TQImageArray<N>&, tq_image_format_ext);                \
    template void Tqcv::tensor_to_tq_image<N>(Tensor&, TQImageArray<N>&, bool, std::string);                  \
    template void Tqcv::tq_image_to_tensor<N>(TQImageArray<N>&, Tensor&);
KOVA_TQCV_INTEROP(2)
KOVA_TQCV_INTEROP(3)
KOVA_TQCV_INTEROP(4)
KOVA_TQCV_INTEROP(8)
#undef KOVA_TQCV_INTEROP

template Tensor Tqcv::tq_image_to_tensor<2>(TQImageArray<2>&);
template Tensor Tqcv::tq_image_to_tensor<3>(TQImageArray<3>&);
template Tensor Tqcv::tq_image_to_tensor<4>(TQImageArray<4>&);
template Tensor Tqcv::tq_image_to_tensor<6>(TQImageArray<6>&);
template Tensor Tqcv::tq_image_to_tensor<8>(TQImageArray<8>&);
template Tensor Tqcv::tq_image_to_tensor<16>(TQImageArray<16>&);
template Tensor Tqcv::tq_image_to_tensor<32>(TQImageArray<32>&);
template Tensor Tqcv::tq_image_to_tensor<64>(TQImageArray<64>&);

}  // namespace kova
