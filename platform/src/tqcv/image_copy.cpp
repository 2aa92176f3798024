// Copies into images: from host memory, across strides, and into a region of a larger image.

#include <cstring>
#include <vector>

#include "image_layout.h"
#include "plane_access.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

bool same_kind(const tq_image& a, const tq_image& b) {
    return a.width == b.width && a.height == b.height && a.image_format == b.image_format &&
           a.data_type == b.data_type;
}

// A rectangle of pixels of one colour plane (or of interleaved channels) in host memory.
struct View {
    char* base;
    long long stride;
    int width;
    int height;
    int pixel_bytes;
    int channels[4];  // padding colour index per interleaved channel: 0 red, 1 green, 2 blue
};

// The colour views of an image, false for formats without a colour layout (YUV, compressed, 4N types).
bool colour_views(const tq_image& image, char* planes[], std::vector<View>* views) {
    const tq_image_private* p = image.image_private;
    const int e = element_size(image.data_type);
    if (image.data_type == DATA_TYPE_EXT_4N_BYTE || image.data_type == DATA_TYPE_EXT_4N_BYTE_SIGNED) return false;
    const int w = image.width;
    const int h = image.height;
    switch (image.image_format) {
        case FORMAT_GRAY:
            views->push_back({planes[0], p->strides[0], w, h, e, {0}});
            return true;
        case FORMAT_RGB_PLANAR:
        case FORMAT_BGR_PLANAR: {
            const bool rgb = image.image_format == FORMAT_RGB_PLANAR;
            for (int c = 0; c < 3; ++c) {
                views->push_back({planes[0] + static_cast<long long>(c) * h * p->strides[0], p->strides[0], w, h, e,
                                  {rgb ? c : 2 - c}});
            }
            return true;
        }
        case FORMAT_RGBP_SEPARATE:
        case FORMAT_BGRP_SEPARATE: {
            const bool rgb = image.image_format == FORMAT_RGBP_SEPARATE;
            for (int c = 0; c < 3; ++c) {
                views->push_back({planes[c], p->strides[c], w, h, e, {rgb ? c : 2 - c}});
            }
            return true;
        }
        case FORMAT_RGB_PACKED:
            views->push_back({planes[0], p->strides[0], w, h, 3 * e, {0, 1, 2}});
            return true;
        case FORMAT_BGR_PACKED:
            views->push_back({planes[0], p->strides[0], w, h, 3 * e, {2, 1, 0}});
            return true;
        default:
            return false;
    }
}

// Writes one element of value `v` in the image's data type.
void put_element(char* dst, int data_type, unsigned char v) {
    if (data_type == DATA_TYPE_EXT_FLOAT32) {
        const float f = v;
        std::memcpy(dst, &f, sizeof f);
    } else {
        *dst = static_cast<char>(v);
    }
}

void fill_view(const View& view, int data_type, const unsigned char colour[3]) {
    const int e = element_size(data_type);
    const int channels = view.pixel_bytes / e;
    char pixel[16];
    for (int c = 0; c < channels; ++c) put_element(pixel + c * e, data_type, colour[view.channels[c]]);
    for (int y = 0; y < view.height; ++y) {
        char* row = view.base + y * view.stride;
        for (int x = 0; x < view.width; ++x) std::memcpy(row + static_cast<long long>(x) * view.pixel_bytes, pixel, view.pixel_bytes);
    }
}

}  // namespace

extern "C" {

tq_status_t tq_image_copy_host_to_device(tq_image image, void** host_planes) {
    TQCV_INJECTION_POINT();
    tq_image_private* p = created(image);
    if (p == nullptr || host_planes == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < p->planes; ++i) {
        if (host_planes[i] == nullptr) return TQ_ERR_PARAM;
    }
    char* planes[TQ_IMAGE_MAX_PLANES];
    if (!resolve_planes(p->handle, image, planes)) return TQ_ERR_RANGE;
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
        if (s->strides[i] == d->strides[i]) {
            std::memmove(to[i], from[i], static_cast<size_t>(s->sizes[i]));
            continue;
        }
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
    if (request.start_x < 0 || request.start_y < 0 ||
        static_cast<long long>(request.start_x) + input.width > output.width ||
        static_cast<long long>(request.start_y) + input.height > output.height) {
        return TQ_ERR_RANGE;
    }
    char* in_planes[TQ_IMAGE_MAX_PLANES];
    char* out_planes[TQ_IMAGE_MAX_PLANES];
    if (!resolve_planes(handle, input, in_planes) || !resolve_planes(handle, output, out_planes)) return TQ_ERR_RANGE;
    std::vector<View> in_views, out_views;
    if (!colour_views(input, in_planes, &in_views) || !colour_views(output, out_planes, &out_views)) {
        return TQ_ERR_NOT_SUPPORTED;
    }
    const unsigned char colour[3] = {request.padding_r, request.padding_g, request.padding_b};
    for (size_t v = 0; v < in_views.size(); ++v) {
        const View& in = in_views[v];
        const View& out = out_views[v];
        if (request.if_padding != 0) fill_view(out, output.data_type, colour);
        const size_t row = static_cast<size_t>(in.width) * in.pixel_bytes;
        for (int y = 0; y < in.height; ++y) {
            std::memmove(out.base + (request.start_y + y) * out.stride + static_cast<long long>(request.start_x) * out.pixel_bytes,
                         in.base + y * in.stride, row);
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
