#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <tq/tqcv.h>

#include "kova/export.h"
#include "kova/handle.h"

namespace cv {
class Mat;
}

namespace kova {

// One image in device memory over one vision-library descriptor. It frees device memory
// only when it allocated the block itself; movable, not copyable.
class KOVA_API TQImage {
public:
    class TQImage_CC;

    // Empty image: 0x0, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, no descriptor.
    TQImage();
    // Takes over `img` (left empty) without owning its memory; shares the registered device owner.
    explicit TQImage(tq_image& img);
    // Creates and allocates an owned h x w image on `handle`'s device; throws KovaTQImageError.
    TQImage(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype);
    // The same with explicit per-plane row strides in bytes.
    TQImage(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
            int* strides);
    // Owned image filled from planes laid back to back at buffer + offset; throws KovaTQImageError.
    TQImage(Handle& handle, void* buffer, int h, int w, tq_image_format_ext format,
            tq_image_data_format_ext dtype, std::vector<int> strides = {}, size_t offset = 0);
    // The same from a Python buffer, whose size is checked against the image; holds the GIL.
    TQImage(Handle& handle, pybind11::buffer& buffer, int h, int w, tq_image_format_ext format,
            tq_image_data_format_ext dtype, std::vector<int> strides = {}, size_t offset = 0);
    // Takes over the descriptor, memory ownership and time stamps; the source is left empty.
    TQImage(TQImage&& other);
    TQImage& operator=(TQImage&& other);
    // Takes over `other` (all its fields are zeroed) without owning its memory.
    TQImage& operator=(tq_image&& other);
    TQImage(const TQImage&) = delete;
    TQImage& operator=(const TQImage&) = delete;
    // Releases what the image owns; a failed release is logged.
    virtual ~TQImage();

    // Re-creates the descriptor on `handle`'s device without memory; throws KovaTQImageError.
    void create(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                int* strides = nullptr);
    // Allocates one owned block for the descriptor; throws KovaTQImageError.
    void allocate();
    // Re-creates a created image at a new size on its device, without memory; throws KovaTQImageError.
    void reset(int w, int h);
    // Frees owned memory, detaches attached memory, destroys the descriptor; throws KovaTQImageError.
    void destroy();
    // Detaches memory attached by other code, without freeing it.
    void detach();

    // The descriptor itself (reference) or a copy of it.
    tq_image& data();
    tq_image data() const;
    int width() const;
    int height() const;
    tq_image_format_ext format() const;
    tq_image_data_format_ext dtype() const;
    // True when the image allocated its block and will free it.
    bool need_to_free() const;
    // 1 when the descriptor is created, else 0.
    int empty_check() const;
    bool is_created() const;
    int get_plane_num() const;
    // {pts, dts}.
    std::vector<double> get_pts_dts() const;
    void set_pts_dts(double pts, double dts);
    void set_ipc_flag(bool flag);
    // Keeps `ost_img` alive while the image uses its memory.
    void cache_ost_mat(std::shared_ptr<cv::Mat>& ost_img);
    // Device id of the descriptor's device, or -1 when it has none.
    int get_device_id() const;
    // A Handle of the image's device; a default Handle (device id -1) for an image that is not created.
    Handle get_handle();

    // 1 when the tested strides are 64-byte multiples, 0 when not, -1 when not created.
    int check_align() const;
    // Re-lays the planes with 64-byte aligned strides; 0 on success, else a status.
    int align();
    // Re-lays an aligned image with compact strides; 0 on success, else check_align()'s or a status.
    int unalign();
    // 1 when the tested strides are compact, 0 when not, -1 when not created.
    int check_contiguous_memory() const;
    // New numpy array with a compact copy of the pixels; throws KovaTQImageError. Releases the GIL while copying.
    pybind11::array asnumpy() const;
    // New uint8 numpy array of the image as an 8-bit host picture; throws KovaTQImageError.
    pybind11::array_t<unsigned char> asmat();

private:
    std::unique_ptr<TQImage_CC> _impl;
};

}  // namespace kova
