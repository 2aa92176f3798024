/*
 * Computes the plane geometry of each supported image format: the element size comes from the data
 * type, then each plane gets its row count and compact row bytes, with subsampled chroma sizes
 * rounded up. image_layout rejects bad data types and sizes, clears the layout, and lets layout_of
 * fill the planes through set. It then refuses any plane larger than INT_MAX bytes.
 */
#include "image_layout.h"

#include <climits>

namespace tqcv_emu {

namespace {

// Sizes are computed in 64 bits: widths and heights near INT_MAX must not wrap.
long long half(long long x) { return (x + 1) / 2; }
// half rounds up, and even rounds up to an even count: half(5) is 3 and even(5) is 6.
long long even(long long x) { return x + (x & 1); }

void set(ImageLayout* l, int plane, long long rows, long long row_bytes) {
    l->rows[plane] = rows;
    l->row_bytes[plane] = row_bytes;
    // The plane count grows to the highest plane set plus one, so planes may be set in any order.
    if (plane + 1 > l->planes) {
        l->planes = plane + 1;
    }
}

// Declared here because it is defined after image_layout.
bool layout_of(int format, long long e, long long w, long long h, ImageLayout* l);

}  // namespace

int element_size(int data_type) {
    switch (data_type) {
        case DATA_TYPE_EXT_FLOAT32:
        case DATA_TYPE_EXT_4N_BYTE:
        case DATA_TYPE_EXT_4N_BYTE_SIGNED:
            return 4;
        case DATA_TYPE_EXT_1N_BYTE:
        case DATA_TYPE_EXT_1N_BYTE_SIGNED:
            return 1;
        default:
            return 0;
    }
}

bool image_layout(int format, int data_type, int width, int height, ImageLayout* l) {
    const long long e = element_size(data_type);
    if (e == 0 || width < 1 || height < 1) {
        return false;
    }
    *l = ImageLayout{};
    if (!layout_of(format, e, width, height, l)) {
        return false;
    }
    // Plane sizes are 32-bit on the device: refuse what it cannot hold.
    for (int p = 0; p < l->planes; ++p) {
        if (l->row_bytes[p] * l->rows[p] > INT_MAX) {
            return false;
        }
    }
    return true;
}

namespace {

bool layout_of(int format, long long e, long long w, long long h, ImageLayout* l) {
    const long long width = w;
    switch (format) {
        // For a 5x3 image of 1-byte elements, the luma plane is 3 rows of 5 bytes and each chroma
        // plane is 2 rows of 3 bytes.
        case FORMAT_YUV420P:
            set(l, 0, h, e * w);
            set(l, 1, half(h), e * half(width));
            set(l, 2, half(h), e * half(width));
            return true;
        case FORMAT_YUV422P:
            set(l, 0, h, e * w);
            set(l, 1, h, e * half(width));
            set(l, 2, h, e * half(width));
            return true;
        case FORMAT_YUV444P:
        case FORMAT_RGBP_SEPARATE:
        case FORMAT_BGRP_SEPARATE:
            for (int p = 0; p < 3; ++p) set(l, p, h, e * w);
            return true;
        case FORMAT_NV12:
        // The interleaved chroma plane rounds the width up to an even byte count, so a width of 5
        // gives 6 bytes per row.
        case FORMAT_NV21:
            set(l, 0, h, e * w);
            set(l, 1, half(h), e * even(width));
            return true;
        case FORMAT_NV16:
        case FORMAT_NV61:
            set(l, 0, h, e * w);
            set(l, 1, h, e * even(width));
            return true;
        case FORMAT_NV24:
            set(l, 0, h, e * w);
            set(l, 1, h, 2 * e * w);
            return true;
        case FORMAT_RGB_PLANAR:
        // A single plane holds the three colour planes stacked, so it has three times the rows.
        case FORMAT_BGR_PLANAR:
            set(l, 0, 3 * h, e * w);
            return true;
        case FORMAT_RGB_PACKED:
        case FORMAT_BGR_PACKED:
            set(l, 0, h, 3 * e * w);
            return true;
        case FORMAT_GRAY:
            set(l, 0, h, e * w);
            return true;
        case FORMAT_ARGB_PACKED:
        case FORMAT_ABGR_PACKED:
            set(l, 0, h, 4 * e * w);
            return true;
        case FORMAT_COMPRESSED:
            set(l, 0, h, e * w);
            set(l, 1, half(h), e * even(width));
            set(l, 2, h, 16);
            set(l, 3, half(h), 16);
            return true;
        default:
            return false;
    }
}

}  // namespace

}  // namespace tqcv_emu
