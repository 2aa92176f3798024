// Copies into images: from host memory, across strides, and into a region of a larger image.

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "image_layout.h"
#include "operation.h"
#include "plane_access.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// Images match when their size, format and data type agree, which makes their layouts equal; their
// strides may still differ.
bool same_kind(const tq_image& a, const tq_image& b) {
    return a.width == b.width && a.height == b.height && a.image_format == b.image_format &&
           a.data_type == b.data_type;
}

}  // namespace

extern "C" {

tq_status_t tq_image_copy_host_to_device(tq_image image, void** host_planes) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || host_planes == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < p->planes; ++i) {
        // Every host pointer is checked first, so a null one fails before any plane is written.
        if (host_planes[i] == nullptr) return TQ_ERR_PARAM;
    }
    char* planes[TQ_IMAGE_MAX_PLANES];
    if (!resolve_planes(p->handle, image, planes)) return TQ_ERR_RANGE;
    // Each plane copies its full byte size, stride padding included, so each host buffer must hold
    // stride times rows bytes.
    for (int i = 0; i < p->planes; ++i) std::memcpy(planes[i], host_planes[i], static_cast<size_t>(p->sizes[i]));
    return TQ_SUCCESS;
}

tq_status_t tqcv_width_align(tq_handle_t handle, tq_image src, tq_image dst) {
    TQCV_INJECTION_POINT();
    const tq_image_private* s = created(src);
    const tq_image_private* d = created(dst);
    if (s == nullptr || d == nullptr || !same_kind(src, dst)) return TQ_ERR_PARAM;
    ImageLayout layout;
    if (!image_layout(src.image_format, src.data_type, src.width, src.height, &layout)) return TQ_ERR_PARAM;
    char* from[TQ_IMAGE_MAX_PLANES];
    char* to[TQ_IMAGE_MAX_PLANES];
    if (!resolve_planes(handle, src, from) || !resolve_planes(handle, dst, to)) return TQ_ERR_RANGE;
    for (int i = 0; i < s->planes; ++i) {
        const size_t row = static_cast<size_t>(layout.row_bytes[i]);
        // Equal strides mean equal plane sizes, so the plane moves in one call. memmove keeps the
        // copy correct if the source and destination share memory.
        if (s->strides[i] == d->strides[i]) {
            std::memmove(to[i], from[i], static_cast<size_t>(s->sizes[i]));
            continue;
        }
        // Otherwise only the pixel bytes of each row move, and the destination's padding is left
        // as it was. With 100 row bytes, a source stride of 128 and a destination stride of 112,
        // row 2 goes from offset 256 to offset 224.
        for (int y = 0; y < layout.rows[i]; ++y) {
            std::memmove(to[i] + static_cast<long long>(y) * d->strides[i], from[i] + static_cast<long long>(y) * s->strides[i], row);
        }
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_copy_to(tq_handle_t handle, tqcv_copy_request request, tq_image input, tq_image output) {
    TQCV_INJECTION_POINT();
    if (created(input) == nullptr || created(output) == nullptr) return TQ_ERR_PARAM;
    if (input.image_format != output.image_format || input.data_type != output.data_type) return TQ_ERR_PARAM;
    const cv::Rect target(request.start_x, request.start_y, input.width, input.height);
    // The window has the input's size at the requested offset and must lie within the output,
    // otherwise the call returns TQ_ERR_RANGE.
    if (!inside(target, output.width, output.height)) return TQ_ERR_RANGE;
    Surface in, out, win;
    if (tq_status_t s = surfaces(handle, input, output, &in, &out); s != TQ_SUCCESS) return s;
    if (!window(out, target, &win)) return TQ_ERR_NOT_SUPPORTED;  // a YUV offset off the chroma grid
    // The padding colour fills the whole output before the input is written into the window, so
    // only the area around the window keeps that colour.
    if (request.if_padding != 0) {
        if (tq_status_t s = fill_colour(out, request.padding_r, request.padding_g, request.padding_b);
            s != TQ_SUCCESS) {
            return s;
        }
    }
    // The source rectangle and the window have the same size, so the input is placed without any
    // change of scale.
    return scale_convert(in, cv::Rect(0, 0, in.width, in.height), win, cv::INTER_NEAREST, bt601_limited());
}

}  // extern "C"
