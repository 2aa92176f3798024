#include "image/image_strides.h"

namespace kova {

namespace {

// How a format lays out its planes' rows.
enum class StrideRule {
    kChromaHalf,    // three planes, chroma rows half as wide
    kChromaFull,    // three planes of full width, all compared
    kSeparate,      // three planes of full width, only plane 0 compared for contiguity
    kSemiPlanar,    // luma plane and one interleaved chroma plane
    kSinglePlane,   // one plane, one element per pixel per row entry
    kPacked3,       // one plane, three interleaved channels
    kNone,          // no stride rule
};

struct RuleInfo {
    StrideRule rule;
    int aligned_planes;     // planes whose strides check_align tests
    int contiguous_planes;  // planes whose strides check_contiguous_memory compares
};

RuleInfo rule_of(tq_image_format_ext format) {
    switch (format) {
        case FORMAT_YUV420P:
        case FORMAT_YUV422P: return {StrideRule::kChromaHalf, 3, 3};
        case FORMAT_YUV444P: return {StrideRule::kChromaFull, 3, 3};
        case FORMAT_RGBP_SEPARATE:
        case FORMAT_BGRP_SEPARATE: return {StrideRule::kSeparate, 3, 1};
        case FORMAT_NV12:
        case FORMAT_NV21:
        case FORMAT_NV16:
        case FORMAT_NV61: return {StrideRule::kSemiPlanar, 2, 2};
        case FORMAT_RGB_PLANAR:
        case FORMAT_BGR_PLANAR:
        case FORMAT_GRAY: return {StrideRule::kSinglePlane, 1, 1};
        case FORMAT_RGB_PACKED:
        case FORMAT_BGR_PACKED: return {StrideRule::kPacked3, 1, 1};
        default: return {StrideRule::kNone, 0, 0};
    }
}

int align64(int x) { return (x + 63) / 64 * 64; }

}  // namespace

int image_dtype_size(tq_image_data_format_ext dtype) {
    switch (dtype) {
        case DATA_TYPE_EXT_FLOAT32:
        case DATA_TYPE_EXT_4N_BYTE:
        case DATA_TYPE_EXT_4N_BYTE_SIGNED: return 4;
        default: return 1;
    }
}

PlaneStrides compact_strides(tq_image_format_ext format, tq_image_data_format_ext dtype, int width) {
    const int e = image_dtype_size(dtype);
    const int full = e * width;
    const int half = e * ((width + 1) / 2);
    const int even = e * (width + (width & 1));
    switch (rule_of(format).rule) {
        case StrideRule::kChromaHalf: return {full, half, half};
        case StrideRule::kChromaFull:
        case StrideRule::kSeparate: return {full, full, full};
        case StrideRule::kSemiPlanar: return {full, even, 0};
        case StrideRule::kSinglePlane: return {full, 0, 0};
        case StrideRule::kPacked3: return {3 * full, 0, 0};
        case StrideRule::kNone: break;
    }
    return {0, 0, 0};
}

bool aligned_strides(tq_image_format_ext format, tq_image_data_format_ext dtype, int width, PlaneStrides& out) {
    if (rule_of(format).rule == StrideRule::kNone) return false;
    out = compact_strides(format, dtype, width);
    for (int& s : out) s = align64(s);
    return true;
}

bool strides_are_aligned(tq_image_format_ext format, const int* actual) {
    const int planes = rule_of(format).aligned_planes;
    for (int i = 0; i < planes; ++i)
        if (actual[i] % 64 != 0) return false;
    return true;
}

bool strides_are_contiguous(tq_image_format_ext format, tq_image_data_format_ext dtype, int width,
                            const int* actual) {
    const RuleInfo info = rule_of(format);
    const PlaneStrides compact = compact_strides(format, dtype, width);
    for (int i = 0; i < info.contiguous_planes; ++i)
        if (actual[i] != compact[i]) return false;
    return true;
}

}  // namespace kova
