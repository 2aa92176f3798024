// Image filters: blur, Sobel derivatives, transposition, weighted sum. Each works plane by plane.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "../operation.h"
#include "device_span.h"
#include "tq/tqcv.h"

namespace {

using tqcv_emu::Surface;

// Every pixel plane of a surface as a matrix in memory order (chroma planes at their own size).
bool plane_mats(const Surface& s, std::vector<cv::Mat>* mats) {
    // A surface with a negative depth gives no planes, which callers report as unsupported.
    if (s.depth() < 0) return false;
    // Cleared first so a reused vector keeps no planes from an earlier surface.
    mats->clear();
    tqcv_emu::PackedOrder packed;
    tqcv_emu::YuvLayout yuv;
    if (tqcv_emu::packed_order(s.format, &packed)) {
        // Packed formats are one matrix with the channels interleaved.
        mats->push_back(s.mat(0, s.height, s.width, packed.channels));
    } else if (s.format == FORMAT_GRAY) {
        mats->push_back(s.mat(0, s.height, s.width));
    } else if (s.kind() == tqcv_emu::Kind::kRgb) {
        // Planar RGB gives three full-size planes, indices 0 to 2.
        for (int c = 0; c < 3; ++c) mats->push_back(s.mat(c, s.height, s.width));
    } else if (s.format != FORMAT_COMPRESSED && tqcv_emu::yuv_layout(s.format, &yuv)) {
        // Chroma sizes round up: width 5 with sx 2 gives 3 columns.
        const int cw = (s.width + yuv.sx - 1) / yuv.sx;
        const int ch = (s.height + yuv.sy - 1) / yuv.sy;
        mats->push_back(s.mat(0, s.height, s.width));
        // Interleaved chroma is one two-channel plane at index 1; otherwise U and V are planes 1
        // and 2.
        if (yuv.interleaved) {
            mats->push_back(s.mat(1, ch, cw, 2));
        } else {
            mats->push_back(s.mat(1, ch, cw));
            mats->push_back(s.mat(2, ch, cw));
        }
    } else {
        return false;
    }
    return true;
}

// Input and output planes of a filter whose output has the given size and the input's layout.
tq_status_t filter_planes(tq_handle_t handle, const tq_image& input, const tq_image& output, int out_w, int out_h,
                          std::vector<cv::Mat>* in, std::vector<cv::Mat>* out) {
    Surface si, so;
    if (tq_status_t s = tqcv_emu::surfaces(handle, input, output, &si, &so); s != TQ_SUCCESS) return s;
    if (si.width <= 0 || si.height <= 0) return TQ_ERR_PARAM;
    // The output must keep the input's format and data type; only its size may differ, as the
    // caller says (swapped for transposition).
    if (so.format != si.format || so.data_type != si.data_type || so.width != out_w || so.height != out_h) {
        return TQ_ERR_PARAM;
    }
    // Equal plane counts let callers pair in[i] with out[i].
    if (!plane_mats(si, in) || !plane_mats(so, out) || in->size() != out->size()) return TQ_ERR_NOT_SUPPORTED;
    return TQ_SUCCESS;
}

}  // namespace

extern "C" {

tq_status_t tqcv_image_gaussian_blur(tq_handle_t handle, tq_image input, tq_image output, int kw, int kh,
                                     float sigma_x, float sigma_y) {
    TQCV_INJECTION_POINT();
    // Kernel sides must be positive and odd, and only one-byte samples are taken.
    if (kw <= 0 || kh <= 0 || kw % 2 == 0 || kh % 2 == 0 || input.data_type != DATA_TYPE_EXT_1N_BYTE) {
        return TQ_ERR_PARAM;
    }
    std::vector<cv::Mat> in, out;
    if (tq_status_t s = filter_planes(handle, input, output, input.width, input.height, &in, &out); s != TQ_SUCCESS) {
        return s;
    }
    tqcv_emu::LaunchTimer timer(handle);
    for (size_t i = 0; i < in.size(); ++i) {
        // Each plane is blurred on its own; the reflecting border mirrors the image without
        // repeating the edge pixel.
        cv::GaussianBlur(in[i], out[i], cv::Size(kw, kh), sigma_x, sigma_y, cv::BORDER_REFLECT_101);
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_sobel(tq_handle_t handle, tq_image input, tq_image output, int dx, int dy, int ksize,
                             float scale, float delta) {
    TQCV_INJECTION_POINT();
    // ksize 1 or odd 3 to 7; each derivative order must stay below max(ksize, 2), so ksize 1
    // allows order 1 and ksize 3 allows up to 2.
    if (dx < 0 || dy < 0 || dx + dy == 0 || (ksize != 1 && (ksize < 3 || ksize > 7 || ksize % 2 == 0)) ||
        dx >= std::max(ksize, 2) || dy >= std::max(ksize, 2) || input.data_type != DATA_TYPE_EXT_1N_BYTE) {
        return TQ_ERR_PARAM;
    }
    std::vector<cv::Mat> in, out;
    if (tq_status_t s = filter_planes(handle, input, output, input.width, input.height, &in, &out); s != TQ_SUCCESS) {
        return s;
    }
    tqcv_emu::LaunchTimer timer(handle);
    cv::Mat derivative;
    for (size_t i = 0; i < in.size(); ++i) {
        cv::Sobel(in[i], derivative, CV_32F, dx, dy, ksize, scale, delta, cv::BORDER_REFLECT_101);
        // The derivative is taken in float and then made absolute and saturated to 0..255, so
        // negative gradients show as magnitudes.
        cv::convertScaleAbs(derivative, out[i]);
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_transpose(tq_handle_t handle, tq_image input, tq_image output) {
    TQCV_INJECTION_POINT();
    // Only formats whose planes are all full size, so swapping width and height holds for every
    // plane.
    if (input.image_format != FORMAT_GRAY && input.image_format != FORMAT_RGB_PLANAR &&
        input.image_format != FORMAT_BGR_PLANAR) {
        return TQ_ERR_NOT_SUPPORTED;
    }
    std::vector<cv::Mat> in, out;
    if (tq_status_t s = filter_planes(handle, input, output, input.height, input.width, &in, &out); s != TQ_SUCCESS) {
        return s;
    }
    tqcv_emu::LaunchTimer timer(handle);
    for (size_t i = 0; i < in.size(); ++i) cv::transpose(in[i], out[i]);
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_add_weighted(tq_handle_t handle, tq_image input1, float alpha, tq_image input2, float beta,
                                    float gamma, tq_image output) {
    TQCV_INJECTION_POINT();
    // Both inputs must be planar RGB or BGR bytes of the same format and size, so their planes
    // pair one to one.
    const bool planar = input1.image_format == FORMAT_RGB_PLANAR || input1.image_format == FORMAT_BGR_PLANAR;
    if (!planar || input1.data_type != DATA_TYPE_EXT_1N_BYTE || input2.image_format != input1.image_format ||
        input2.data_type != input1.data_type || input2.width != input1.width || input2.height != input1.height) {
        return TQ_ERR_PARAM;
    }
    std::vector<cv::Mat> a, out;
    if (tq_status_t s = filter_planes(handle, input1, output, input1.width, input1.height, &a, &out); s != TQ_SUCCESS) {
        return s;
    }
    Surface s2;
    std::vector<cv::Mat> b;
    // The second input is resolved on its own; the same format and size give it the same planes as
    // the first.
    if (tq_status_t s = tqcv_emu::surface(handle, input2, &s2); s != TQ_SUCCESS) return s;
    if (!plane_mats(s2, &b)) return TQ_ERR_NOT_SUPPORTED;
    tqcv_emu::LaunchTimer timer(handle);
    // a * alpha + b * beta + gamma per element, saturated to the byte range.
    for (size_t i = 0; i < a.size(); ++i) cv::addWeighted(a[i], alpha, b[i], beta, gamma, out[i]);
    return TQ_SUCCESS;
}

}  // extern "C"
