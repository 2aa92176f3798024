// Copies of a device image into host numpy arrays.
#include <array>
#include <vector>

#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>
#include <tq/tqlib.h>

#include "image/descriptor.h"
#include "image/scoped_image.h"
#include "image/tqimage_cc.h"
#include "internal/gil_release.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

namespace {

// The shape numpy gets for a format, and the channel count used to detect padded rows.
struct HostLayout {
    std::vector<py::ssize_t> shape;  // empty: one dimension of all elements
    int channels;                    // elements per pixel in the padding test
};

// Planar formats give channels first, packed ones channels last; unknown formats keep the flat
// shape and assume 3 channels.
HostLayout host_layout(tq_image_format_ext format, int h, int w) {
    switch (format) {
        case FORMAT_YUV444P:
        case FORMAT_RGB_PLANAR:
        case FORMAT_BGR_PLANAR: return {{3, h, w}, 3};
        case FORMAT_RGB_PACKED:
        case FORMAT_BGR_PACKED: return {{h, w, 3}, 3};
        case FORMAT_GRAY: return {{1, h, w}, 1};
        case FORMAT_ARGB_PACKED:
        case FORMAT_ABGR_PACKED: return {{h, w, 4}, 4};
        default: return {{}, 3};
    }
}

// The numpy type of an image data type, or false for the 4N types.
bool numpy_type(tq_image_data_format_ext dtype, py::dtype& out, int& elem_size) {
    switch (dtype) {
        case DATA_TYPE_EXT_1N_BYTE: out = py::dtype("uint8"); elem_size = 1; return true;
        case DATA_TYPE_EXT_1N_BYTE_SIGNED: out = py::dtype("int8"); elem_size = 1; return true;
        case DATA_TYPE_EXT_FLOAT32: out = py::dtype("float32"); elem_size = 4; return true;
        default: return false;
    }
}

// Plane count and byte sizes of a created descriptor.
int plane_sizes(const tq_image& img, std::array<int, kMaxPlanes>& sizes) {
    // Returns -1 for a plane count outside 1 to kMaxPlanes or for a failed size query, else the
    // count.
    const int planes = tq_image_get_plane_num(img);
    if (planes < 1 || planes > kMaxPlanes) return -1;
    return tq_image_get_byte_size(img, sizes.data()) ? -1 : planes;
}

}  // namespace

// Copies the image's planes from device to host into a new array, first re-laying padded rows
// compactly.
py::array TQImage::TQImage_CC::asnumpy() const {
    if (!descriptor_created(img)) {
        SPDLOG_ERROR("This TQImage is empty!");
        throw KovaTQImageError("Empty TQImage");
    }
    std::array<int, kMaxPlanes> sizes{};
    int planes = plane_sizes(img, sizes);
    if (planes < 0) {
        SPDLOG_ERROR("tq_image_get_byte_size failed with error code {}", planes);
        throw KovaTQImageError("tq_image_get_byte_size failed");
    }
    py::dtype type;
    int elem_size = 1;
    if (!numpy_type(img.data_type, type, elem_size)) {
        SPDLOG_ERROR("This TQImage's data type {} is not supported!", static_cast<int>(img.data_type));
        throw KovaTQImageError("Not Support");
    }
    long long bytes = 0;
    for (int i = 0; i < planes; ++i) bytes += sizes[i];
    long long n = bytes / elem_size;
    // Guards the division for a zero height.
    const long long row = img.height ? n / img.height : 0;
    const HostLayout layout = host_layout(img.image_format, img.height, img.width);
    // The padding test works on element counts. A width-100, height-64 planar BGR uint8 image with
    // 128-byte rows has planes of 8192 bytes, n 24576 and row 384, and 384 / 3 = 128, not 100, so
    // unalign runs; with 100-byte rows, row is 300, 300 / 3 = 100, and the image is used as is.
    const bool unpadded = img.width == row / layout.channels;

    // Padded rows are first re-laid compactly on the device.
    ScopedImage compact;
    // source is img unless padding forces the compact copy; compact owns that copy until return.
    tq_image source = img;
    if (!unpadded) {
        if (int ret = unalign(compact)) {
            SPDLOG_ERROR("unalign failed with error code {}", ret);
            throw KovaTQImageError("unalign failed");
        }
        if (!compact.created()) {
            SPDLOG_ERROR("unalign failed, get empty tq_image");
            throw KovaTQImageError("unalign failed");
        }
        source = compact.get();
        planes = plane_sizes(source, sizes);
        if (planes < 0) {
            SPDLOG_ERROR("tq_image_get_byte_size failed with error code {}", planes);
            throw KovaTQImageError("tq_image_get_byte_size failed");
        }
        // Sizes and the element count are recomputed from the compact copy.
        bytes = 0;
        for (int i = 0; i < planes; ++i) bytes += sizes[i];
        n = bytes / elem_size;
    }
    std::array<tq_mem_desc_t, kMaxPlanes> mems{};
    if (int ret = tq_image_get_device_mem(source, mems.data())) {
        SPDLOG_ERROR("tq_image_get_device_mem failed with error code {}", ret);
        throw KovaTQImageError("tq_image_get_device_mem failed");
    }
    tq_handle_t raw = tq_image_get_handle(&source);

    // A flat array of n elements is filled first and reshaped at the end when the format has a
    // known layout.
    py::array out(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    auto* dst = static_cast<unsigned char*>(out.mutable_data());
    {
        // The GIL is released during the device copies; only the raw dst pointer is touched
        // inside.
        detail::GilRelease unlocked;
        size_t offset = 0;
        // Exactly the image's planes: the memory behind a plane may be larger (a tensor's, for one).
        for (int i = 0; i < planes; ++i) {
            // A plane whose memory is smaller than its byte size is refused before copying.
            if (mems[i].size < static_cast<unsigned int>(sizes[i]) ||
                tq_memcpy_d2s_partial(raw, dst + offset, mems[i], static_cast<unsigned int>(sizes[i]))) {
                SPDLOG_ERROR("{} failed for d2s error", "asnumpy");
                throw KovaTQImageError("asnumpy: device to host copy failed");
            }
            offset += static_cast<size_t>(sizes[i]);
        }
    }
    if (!layout.shape.empty()) out.resize(layout.shape);
    return out;
}

// Converts into a new uint8 array of height by width, by 3 unless gray; the cv::Mat only wraps
// that array's memory, so toMAT writes the result directly into it.
py::array_t<unsigned char> TQImage::TQImage_CC::asmat() {
    if (!descriptor_created(img)) {
        SPDLOG_ERROR("TQImage is empty!");
        throw KovaTQImageError("TQImage asmat() failed!");
    }
    // The picture is converted straight into the returned array's memory.
    const bool gray = img.image_format == FORMAT_GRAY;
    std::vector<py::ssize_t> shape{img.height, img.width};
    if (!gray) shape.push_back(3);
    py::array_t<unsigned char> out(shape);
    cv::Mat mat(img.height, img.width, gray ? CV_8UC1 : CV_8UC3, out.mutable_data());
    if (int ret = cv::tqcv::toMAT(&img, mat, true, cv::tqcv::kTqcvCscToBgr)) {
        SPDLOG_ERROR("cv::tqcv::toMAT Failed: {}", ret);
        throw KovaTQImageError("TQImage asmat() failed!");
    }
    return out;
}

// Strides come from the matrix's step, so padded rows are read correctly: a 640-wide BGR matrix
// with step 1920 gives strides 1920, 3, 1. Taking the matrix by value keeps its pixels referenced
// during the copy.
py::array_t<unsigned char> TQImage::TQImage_CC::cvmat_to_numpy(cv::Mat mat) {
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    const auto rows = static_cast<py::ssize_t>(mat.rows);
    const auto cols = static_cast<py::ssize_t>(mat.cols);
    const auto step = static_cast<py::ssize_t>(mat.step[0]);
    if (mat.type() == CV_8UC3) {
        shape = {rows, cols, 3};
        strides = {step, static_cast<py::ssize_t>(mat.elemSize()), 1};
    } else if (mat.type() == CV_8UC1) {
        shape = {rows, cols};
        strides = {step, 1};
    } else {
        SPDLOG_ERROR("Mat type not support: {}", mat.type());
        throw KovaTQImageError("not supported");
    }
    // Without a base object the array copies the data into its own compact memory.
    return py::array_t<unsigned char>(shape, strides, mat.data);
}

}  // namespace kova
