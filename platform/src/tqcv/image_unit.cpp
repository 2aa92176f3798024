// The image unit (VPP): crop, scale, colour and data type conversion in one pass, optionally into a
// window of the output. Requests it cannot do answer TQCV_VPP_UNSUPPORTED (see platform/README.md).

#include "linear_scale.h"
#include "operation.h"
#include "yuv420_planes.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

constexpr int kMaxRatio = 32;  // scaling range of the unit, either way

// A ratio of exactly 32 is allowed: scaling 100 to 3200 passes, but 100 to 3201 does not.
bool too_far(int from, int to) { return to > kMaxRatio * from || from > kMaxRatio * to; }

// Each false result becomes TQCV_VPP_UNSUPPORTED at the callers rather than a parameter error. The
// unit takes only 8-bit input, writes 8-bit or float output and never compressed output, and
// tqemu_vpp_unsupported can refuse every request.
bool unit_can(const tq_image& in, const tq_image& out, const cv::Rect& crop, const cv::Size& size) {
    if (tqemu_vpp_unsupported()) return false;
    if (in.data_type != DATA_TYPE_EXT_1N_BYTE) return false;
    if (out.data_type != DATA_TYPE_EXT_1N_BYTE && out.data_type != DATA_TYPE_EXT_FLOAT32) return false;
    if (out.image_format == FORMAT_COMPRESSED) return false;
    return !too_far(crop.width, size.width) && !too_far(crop.height, size.height);
}

// The output outside the window in the padding colour: the window is written over next. A band
// off a YUV output's chroma grid has the whole output filled instead.
tq_status_t fill_around(const Surface& out, const cv::Rect& target, const tqcv_padding_request& padding) {
    // For an output of 100x80 and a target of (10,20,50,40), the bands are top (0,0,100,20),
    // bottom (0,60,100,20), left (0,20,10,40) and right (60,20,40,40). Top and bottom span the
    // full width, while left and right cover only the target's rows.
    const int right = target.x + target.width, bottom = target.y + target.height;
    const cv::Rect bands[] = {{0, 0, out.width, target.y},
                              {0, bottom, out.width, out.height - bottom},
                              {0, target.y, target.x, target.height},
                              {right, target.y, out.width - right, target.height}};
    Surface parts[4];
    int count = 0;
    // All band windows are resolved before anything is filled, so the fallback never follows a
    // partly filled set of bands. Empty bands are skipped, which leaves at most four.
    for (const cv::Rect& band : bands) {
        if (band.area() == 0) continue;
        if (!window(out, band, &parts[count++])) {
            return fill_colour(out, padding.padding_r, padding.padding_g, padding.padding_b);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (tq_status_t s = fill_colour(parts[i], padding.padding_r, padding.padding_g, padding.padding_b);
            s != TQ_SUCCESS) {
            return s;
        }
    }
    return TQ_SUCCESS;
}

// One output of a unit call: the crop of `input` into the window of output (the whole output
// when `padding` is null).
tq_status_t unit_convert(tq_handle_t handle, const tq_image& input, const tq_image& output, const tqcv_rect* rect,
                         const tqcv_padding_request* padding, int algorithm, const Csc& csc) {
    if (created(input) == nullptr || created(output) == nullptr) return TQ_ERR_PARAM;
    // A null rect crops the whole input, and a null padding targets the whole output.
    const cv::Rect crop = rect != nullptr ? to_rect(*rect) : cv::Rect(0, 0, input.width, input.height);
    const cv::Rect target = padding != nullptr ? cv::Rect(static_cast<int>(padding->dst_crop_stx),
                                                          static_cast<int>(padding->dst_crop_sty),
                                                          static_cast<int>(padding->dst_crop_w),
                                                          static_cast<int>(padding->dst_crop_h))
                                               : cv::Rect(0, 0, output.width, output.height);
    const int interpolation = cv_interpolation(algorithm);
    // Parameter errors, such as an unknown algorithm or a rectangle outside either image, are
    // reported before the capability check, so TQ_ERR_PARAM takes precedence over
    // TQCV_VPP_UNSUPPORTED.
    if (interpolation < 0 || !inside(crop, input.width, input.height) ||
        !inside(target, output.width, output.height)) {
        return TQ_ERR_PARAM;
    }
    if (!unit_can(input, output, crop, target.size())) return TQCV_VPP_UNSUPPORTED;
    Surface in, out, win;
    if (tq_status_t s = surfaces(handle, input, output, &in, &out); s != TQ_SUCCESS) return s;
    if (!window(out, target, &win)) return TQCV_VPP_UNSUPPORTED;  // a YUV window off the chroma grid
    // The surround is filled before the scaled crop is written, so the window ends up holding the
    // image and only the bands keep the padding colour, even after the whole-output fallback.
    if (padding != nullptr && padding->if_memset != 0) {
        if (tq_status_t s = fill_around(out, target, *padding); s != TQ_SUCCESS) return s;
    }
    return scale_convert(in, crop, win, interpolation, csc);
}

// Runs `one(i)` for output_num outputs, stopping at the first failure.
template <typename One>
tq_status_t each_output(int output_num, const tq_image* output, One one) {
    // Outputs are converted in order; after a failure, outputs before it stay written and later
    // ones are not touched.
    if (output_num < 1 || output == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < output_num; ++i) {
        if (tq_status_t s = one(i); s != TQ_SUCCESS) return s;
    }
    return TQ_SUCCESS;
}

// A null crop array gives every output the whole input; otherwise the array must hold one
// rectangle per output.
const tqcv_rect* rect_at(const tqcv_rect* rects, int i) { return rects != nullptr ? &rects[i] : nullptr; }

}  // namespace

extern "C" {

tq_status_t tqcv_image_vpp_convert(tq_handle_t handle, int output_num, tq_image input, tq_image* output,
                                   tqcv_rect* crop_rect, tqcv_resize_algorithm algorithm) {
    TQCV_INJECTION_POINT();
    return each_output(output_num, output, [&](int i) {
        return unit_convert(handle, input, output[i], rect_at(crop_rect, i), nullptr, algorithm, bt601_limited());
    });
}

tq_status_t tqcv_image_vpp_convert_padding(tq_handle_t handle, int output_num, tq_image input, tq_image* output,
                                           tqcv_padding_request* padding, tqcv_rect* crop_rect,
                                           tqcv_resize_algorithm algorithm) {
    TQCV_INJECTION_POINT();
    // padding is indexed per output, so it must hold output_num requests.
    if (padding == nullptr) return TQ_ERR_PARAM;
    return each_output(output_num, output, [&](int i) {
        return unit_convert(handle, input, output[i], rect_at(crop_rect, i), &padding[i], algorithm,
                            bt601_limited());
    });
}

tq_status_t tqcv_image_vpp_csc_matrix_convert(tq_handle_t handle, int output_num, tq_image input, tq_image* output,
                                              tqcv_csc_type csc_type, tqcv_csc_matrix* matrix,
                                              tqcv_resize_algorithm algorithm, tqcv_rect* crop_rect) {
    TQCV_INJECTION_POINT();
    // user is declared outside the switch so the matrix it holds outlives the loop that reads it
    // through csc.
    Csc user;
    const Csc* csc = nullptr;
    switch (csc_type) {
        case TQCV_CSC_YCBCR2RGB_BT601: csc = &bt601_limited(); break;
        case TQCV_CSC_YPBPR2RGB_BT601: csc = &bt601_full(); break;
        case TQCV_CSC_USER_DEFINED:
            if (matrix == nullptr) return TQ_ERR_PARAM;
            user = user_csc(*matrix);
            csc = &user;
            break;
        // An unknown csc_type is refused before any output is written.
        default: return TQ_ERR_PARAM;
    }
    return each_output(output_num, output, [&](int i) {
        return unit_convert(handle, input, output[i], rect_at(crop_rect, i), nullptr, algorithm, *csc);
    });
}

tq_status_t tqcv_image_vpp_yuv_resize_padding(tq_handle_t handle, tq_image input, tq_image output,
                                              tqcv_padding_request padding, tqcv_resize_algorithm algorithm) {
    TQCV_INJECTION_POINT();
    if (created(input) == nullptr || created(output) == nullptr) return TQ_ERR_PARAM;
    const cv::Rect whole(0, 0, input.width, input.height);
    const cv::Rect target(static_cast<int>(padding.dst_crop_stx), static_cast<int>(padding.dst_crop_sty),
                          static_cast<int>(padding.dst_crop_w), static_cast<int>(padding.dst_crop_h));
    if (!inside(target, output.width, output.height)) return TQ_ERR_PARAM;
    // Only bilinear scaling of a non-compressed input is done here; other cases report
    // TQ_ERR_NOT_SUPPORTED rather than the unit's own code.
    if (algorithm != TQCV_INTER_LINEAR || input.image_format == FORMAT_COMPRESSED) return TQ_ERR_NOT_SUPPORTED;
    if (!unit_can(input, output, whole, target.size())) return TQCV_VPP_UNSUPPORTED;
    Surface in, out, win;
    if (tq_status_t s = surfaces(handle, input, output, &in, &out); s != TQ_SUCCESS) return s;
    cv::Mat planes[3];
    const Yuv420Rows rows(in, whole, bt601_limited());
    // A float output passes unit_can but fails the 8-bit depth check here. All of these checks run
    // before the padding fill, so a refused request leaves the output unchanged.
    if (out.depth() != CV_8U || !window(out, target, &win) || !bgr_planes(win, planes) || !rows.ok()) {
        return TQ_ERR_NOT_SUPPORTED;
    }
    if (padding.if_memset != 0) {
        if (tq_status_t s = fill_around(out, target, padding); s != TQ_SUCCESS) return s;
    }
    // The whole input is scaled into the window's colour planes, over the padding bands filled
    // just before.
    scale_yuv420_linear(rows, planes);
    return TQ_SUCCESS;
}

}  // extern "C"
