// Building a device image from planes in host memory (raw pointer or Python buffer).
#include <array>
#include <limits>

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/image_strides.h"
#include "image/tqimage_cc.h"
#include "kova/status.h"

namespace kova {

namespace {

// Passed as available when the caller gives only a raw pointer; fill_from_host then skips the
// bounds check.
constexpr size_t kUnknownSize = std::numeric_limits<size_t>::max();

// A contiguous read-only view of a Python buffer, released on scope exit.
class ContiguousBuffer {
public:
    // Asks for a C-contiguous view with its format; an exporter that cannot supply one raises, and
    // that Python error is rethrown as a C++ exception.
    explicit ContiguousBuffer(pybind11::buffer& buffer) {
        if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw pybind11::error_already_set();
    }
    // The view stays held until this object goes, so data() remains valid for the whole copy.
    ~ContiguousBuffer() { PyBuffer_Release(&view_); }
    ContiguousBuffer(const ContiguousBuffer&) = delete;
    ContiguousBuffer& operator=(const ContiguousBuffer&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

void TQImage::TQImage_CC::fill_from_host(Handle& handle, const unsigned char* buffer, size_t available, int h,
                                         int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                                         const std::vector<int>& strides, size_t offset) {
    if (!buffer) throw KovaTQImageError("buf is invalid!");
    if (h < 1 || w < 1) throw KovaTQImageError("height or width is invalid!");
    // Accepts data types 0 through 4 only.
    if (static_cast<int>(dtype) < 0 || static_cast<int>(dtype) > 4)
        throw KovaTQImageError("The input dtype is not supported!");
    if (strides.size() > static_cast<size_t>(kMaxPlanes)) throw KovaTQImageError("too many strides for the image!");
    spdlog::debug("TQImage_CC dtype {}, dtype_size = {}", static_cast<int>(dtype), image_dtype_size(dtype));
    spdlog::debug("TQImage_CC strides.empty()? = {}", strides.empty());

    // The library reads one stride per plane; pad so it never reads past the caller's vector.
    std::array<int, kMaxPlanes> given{};
    std::copy(strides.begin(), strides.end(), given.begin());
    // The descriptor must exist before the plane count is known, so the stride count is checked
    // only after create.
    create(handle, h, w, format, dtype, strides.empty() ? nullptr : given.data());

    const int planes = tq_image_get_plane_num(img);
    spdlog::debug("TQImage_CC format {}, plane_num = {}", static_cast<int>(format), planes);
    if (planes < 1 || planes > kMaxPlanes) throw KovaTQImageError("TQImage init failed!");
    // Given strides must match the planes exactly: two strides for a three-plane format are
    // refused here.
    if (!strides.empty() && strides.size() != static_cast<size_t>(planes)) {
        SPDLOG_ERROR("{} strides given for {} planes", strides.size(), planes);
        throw KovaTQImageError("strides must have one entry per plane!");
    }
    allocate();

    std::array<int, kMaxPlanes> true_strides{};
    if (tq_image_get_stride(img, true_strides.data())) throw KovaTQImageError("TQImage init, tq_image_get_stride fail!");
    spdlog::debug("TQImage_CC format {}, true strides[0] = {}", static_cast<int>(format), true_strides[0]);

    std::array<int, kMaxPlanes> sizes{};
    if (tq_image_get_byte_size(img, sizes.data())) {
        SPDLOG_ERROR("tq_image_get_byte_size failed");
        throw KovaTQImageError("TQImage init failed!");
    }
    // Total bytes read from the buffer start. Example: offset 16 and plane sizes 100 and 50 give
    // 166, so a 160-byte buffer is refused; the separate offset test also catches an offset alone
    // past the end.
    size_t total = offset;
    for (int i = 0; i < planes; ++i) total += static_cast<size_t>(sizes[i]);
    if (available != kUnknownSize && (offset > available || total > available)) {
        SPDLOG_ERROR("buffer holds {} bytes, the image needs {} from offset {}", available, total - offset, offset);
        throw KovaTQImageError("buffer is smaller than the image!");
    }

    spdlog::debug("TQImage_CC buffer = {}", static_cast<const void*>(buffer));
    std::array<void*, kMaxPlanes> plane_ptrs{};
    // Host planes are taken back to back from buffer + offset, each starting where the previous
    // one's device byte size ends: sizes 300, 150 and 150 put them at 0, 300 and 450.
    plane_ptrs[0] = const_cast<unsigned char*>(buffer + offset);
    for (int i = 1; i < planes; ++i) {
        spdlog::debug("plane {}, bytesizes = {}", i, sizes[i - 1]);
        plane_ptrs[i] = static_cast<unsigned char*>(plane_ptrs[i - 1]) + sizes[i - 1];
    }
    spdlog::trace("TQImage_CC before s2d");
    if (tq_image_copy_host_to_device(img, plane_ptrs.data())) throw KovaTQImageError("TQImage init, s2d failed!");
    spdlog::trace("TQImage_CC after s2d");
}

TQImage::TQImage(Handle& handle, void* buffer, int h, int w, tq_image_format_ext format,
                 tq_image_data_format_ext dtype, std::vector<int> strides, size_t offset)
    : TQImage() {
    // A throw after create or allocate still runs the destructor, since the delegated constructor
    // completed, so the half-built image is released.
    _impl->fill_from_host(handle, static_cast<const unsigned char*>(buffer), kUnknownSize, h, w, format, dtype,
                          strides, offset);
}

TQImage::TQImage(Handle& handle, pybind11::buffer& buffer, int h, int w, tq_image_format_ext format,
                 tq_image_data_format_ext dtype, std::vector<int> strides, size_t offset)
    : TQImage() {
    ContiguousBuffer view(buffer);
    // view.size() is the byte length of the buffer, so this path is bounds-checked, unlike the raw
    // pointer one.
    _impl->fill_from_host(handle, view.data(), view.size(), h, w, format, dtype, strides, offset);
}

}  // namespace kova
