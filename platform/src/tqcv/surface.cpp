/*
 * Classifies image formats as YUV, RGB or gray, gives YUV subsampling and packed channel
 * positions, and maps data types to OpenCV depths. surface_of turns a created image into plane
 * pointers and row steps over resolved host memory. window narrows such a surface to a
 * sub-rectangle by advancing those pointers. bgr_planes wraps planar layouts as three matrices in
 * blue, green, red order.
 */
#include "surface.h"

#include "image_layout.h"
#include "plane_access.h"

namespace tqcv_emu {

Kind kind_of(int format) {
    switch (format) {
        case FORMAT_YUV420P:
        case FORMAT_YUV422P:
        case FORMAT_YUV444P:
        case FORMAT_NV12:
        case FORMAT_NV21:
        case FORMAT_NV16:
        case FORMAT_NV61:
        case FORMAT_NV24:
        // FORMAT_COMPRESSED is treated as YUV; yuv_layout gives it the NV12 layout.
        case FORMAT_COMPRESSED:
            return Kind::kYuv;
        case FORMAT_RGB_PLANAR:
        case FORMAT_BGR_PLANAR:
        case FORMAT_RGB_PACKED:
        case FORMAT_BGR_PACKED:
        case FORMAT_RGBP_SEPARATE:
        case FORMAT_BGRP_SEPARATE:
        case FORMAT_ARGB_PACKED:
        case FORMAT_ABGR_PACKED:
            return Kind::kRgb;
        case FORMAT_GRAY:
            return Kind::kGray;
        default:
            return Kind::kNone;
    }
}

bool yuv_layout(int format, YuvLayout* l) {
    switch (format) {
        case FORMAT_YUV420P: *l = {2, 2, false, false}; return true;
        case FORMAT_YUV422P: *l = {2, 1, false, false}; return true;
        case FORMAT_YUV444P: *l = {1, 1, false, false}; return true;
        case FORMAT_NV12:
        // NV12 and NV21 differ only in the last flag, the order of U and V in the interleaved
        // plane.
        case FORMAT_COMPRESSED: *l = {2, 2, true, false}; return true;
        case FORMAT_NV21: *l = {2, 2, true, true}; return true;
        case FORMAT_NV16: *l = {2, 1, true, false}; return true;
        case FORMAT_NV61: *l = {2, 1, true, true}; return true;
        case FORMAT_NV24: *l = {1, 1, true, false}; return true;
        default: return false;
    }
}

// -1 marks a data type with no OpenCV depth.
int cv_depth(int data_type) {
    switch (data_type) {
        case DATA_TYPE_EXT_FLOAT32: return CV_32F;
        case DATA_TYPE_EXT_1N_BYTE: return CV_8U;
        case DATA_TYPE_EXT_1N_BYTE_SIGNED: return CV_8S;
        default: return -1;
    }
}

bool surface_of(tq_handle_t handle, const tq_image& image, Surface* s) {
    const tq_image_private* p = created(image);
    char* planes[TQ_IMAGE_MAX_PLANES];
    // *s is written only when every plane resolves.
    if (p == nullptr || !resolve_planes(handle, image, planes)) return false;
    *s = Surface{};
    s->format = image.image_format;
    s->data_type = image.data_type;
    s->width = image.width;
    s->height = image.height;
    // Planar RGB keeps its three colour planes in one buffer. Plane i starts i * height * stride
    // bytes in and uses plane 0's stride: with height 100 and stride 640, plane 2 starts at
    // 128000.
    const bool planar = image.image_format == FORMAT_RGB_PLANAR || image.image_format == FORMAT_BGR_PLANAR;
    for (int i = 0; i < (planar ? 3 : p->planes); ++i) {
        const int source = planar ? 0 : i;
        const long long offset = planar ? static_cast<long long>(i) * image.height * p->strides[0] : 0;
        s->plane[i] = reinterpret_cast<uchar*>(planes[source]) + offset;
        s->step[i] = static_cast<size_t>(p->strides[source]);
    }
    return true;
}

bool window(const Surface& s, const cv::Rect& r, Surface* out) {
    if (!inside(r, s.width, s.height)) return false;
    *out = s;
    out->width = r.width;
    out->height = r.height;
    // e is the byte size of one channel sample, so every offset below is in bytes for any depth.
    const size_t e = CV_ELEM_SIZE1(s.depth());
    YuvLayout yuv;
    if (yuv_layout(s.format, &yuv)) {
        // A YUV window must start on a chroma sample and either end on one or reach the image
        // edge. In 4:2:0, x=2 with width 4 passes, x=1 fails, and width 3 passes only at the right
        // edge.
        const bool ends_on_sample = (r.x + r.width == s.width || r.width % yuv.sx == 0) &&
                                    (r.y + r.height == s.height || r.height % yuv.sy == 0);
        if (r.x % yuv.sx != 0 || r.y % yuv.sy != 0 || !ends_on_sample) return false;
        out->plane[0] += r.y * s.step[0] + r.x * e;
        const int chroma_planes = yuv.interleaved ? 1 : 2;
        for (int i = 1; i <= chroma_planes; ++i) {
            // The chroma offset is row r.y/sy times the chroma step plus r.x/sx samples, doubled
            // for interleaved pairs. In 8-bit NV12, x=4 moves 4 bytes.
            out->plane[i] += (r.y / yuv.sy) * s.step[i] + (r.x / yuv.sx) * e * (yuv.interleaved ? 2 : 1);
        }
        return true;
    }
    PackedOrder order;
    if (packed_order(s.format, &order)) {
        out->plane[0] += r.y * s.step[0] + r.x * e * order.channels;
        return true;
    }
    // The remaining formats are gray with one plane, or planar and separate RGB with three, each
    // offset by its own step.
    const int planes = s.format == FORMAT_GRAY ? 1 : 3;
    for (int i = 0; i < planes; ++i) out->plane[i] += r.y * s.step[i] + r.x * e;
    return true;
}

bool bgr_planes(const Surface& s, cv::Mat planes[3]) {
    bool rgb = false;
    switch (s.format) {
        case FORMAT_RGB_PLANAR:
        case FORMAT_RGBP_SEPARATE:
            rgb = true;
            break;
        case FORMAT_BGR_PLANAR:
        case FORMAT_BGRP_SEPARATE:
            break;
        default:
            return false;
    }
    // RGB layouts fill the array backwards, so planes[0] holds blue for every accepted format.
    for (int c = 0; c < 3; ++c) planes[rgb ? 2 - c : c] = s.mat(c, s.height, s.width);
    return true;
}

bool packed_order(int format, PackedOrder* o) {
    switch (format) {
        // The values are the channel count, then the positions of B, G, R and alpha (-1 for none).
        // ARGB puts alpha at 0 and blue at 3.
        case FORMAT_BGR_PACKED: *o = {3, 0, 1, 2, -1}; return true;
        case FORMAT_RGB_PACKED: *o = {3, 2, 1, 0, -1}; return true;
        case FORMAT_ARGB_PACKED: *o = {4, 3, 2, 1, 0}; return true;
        case FORMAT_ABGR_PACKED: *o = {4, 1, 2, 3, 0}; return true;
        default: return false;
    }
}

}  // namespace tqcv_emu
