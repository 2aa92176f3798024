#pragma once

#include <opencv2/core.hpp>

#include "image_private.h"

namespace tqcv_emu {

// Colour model of a format.
enum class Kind { kRgb, kYuv, kGray, kNone };

Kind kind_of(int format);

// Chroma geometry of a YUV format: subsampling and whether U and V share one interleaved plane.
struct YuvLayout {
    int sx = 1;
    int sy = 1;
    bool interleaved = false;
    bool vu = false;  // interleaved V first
};

// False for a format that is not YUV. The compressed layout reads as NV12 (luma and chroma planes;
// its row tables are not needed by the emulation).
bool yuv_layout(int format, YuvLayout* layout);

// OpenCV depth of a data type, -1 for the 4N types that have none.
int cv_depth(int data_type);

// Host view of an image's pixels. Colour planes are resolved one pointer each: the three colour
// planes of a planar image are planes 0..2 like those of a separate one, in memory order.
struct Surface {
    int format = 0;
    int data_type = 0;
    int width = 0;
    int height = 0;
    uchar* plane[TQ_IMAGE_MAX_PLANES] = {};
    size_t step[TQ_IMAGE_MAX_PLANES] = {};

    Kind kind() const { return kind_of(format); }
    int depth() const { return cv_depth(data_type); }
    // Plane i as a matrix of rows x cols elements of `channels` channels.
    cv::Mat mat(int i, int rows, int cols, int channels = 1) const {
        return cv::Mat(rows, cols, CV_MAKETYPE(depth(), channels), plane[i], step[i]);
    }
};

// The surface of a created image with memory, resolved on `handle`; false when it cannot be.
bool surface_of(tq_handle_t handle, const tq_image& image, Surface* surface);

// The part of a surface inside `r`; false when a YUV window does not start and end on chroma samples
// (its end may also be the image's edge).
bool window(const Surface& s, const cv::Rect& r, Surface* out);

// Colour planes of an RGB surface that has them (planar or separate): B, G, R.
bool bgr_planes(const Surface& s, cv::Mat planes[3]);

// Channel order of packed RGB formats within a pixel: index of B, G, R (and alpha, -1 when none).
struct PackedOrder {
    int channels;
    int b, g, r, a;
};
bool packed_order(int format, PackedOrder* order);

// Gives an image without memory an allocation it owns; bound memory is left as it is.
tq_status_t give_memory(const tq_image& image);

// True when the rectangle has a positive size and lies inside width x height.
inline bool inside(const cv::Rect& r, int width, int height) {
    return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && static_cast<long long>(r.x) + r.width <= width &&
           static_cast<long long>(r.y) + r.height <= height;
}

}  // namespace tqcv_emu
