// Tensor-unit image operations: resize, format conversion, linear transform and crops.

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image_layout.h"
#include "operation.h"
#include "parallel_loop.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// Calls `one` on input[i] and output[i] for i in order and stops at the first status other than
// TQ_SUCCESS, so outputs before the failing pair have already been written. A count below one or a
// null array fails with TQ_ERR_PARAM before any image is touched.
template <typename One>
tq_status_t each_image(int count, const tq_image* input, const tq_image* output, One one) {
    if (count < 1 || input == nullptr || output == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < count; ++i) {
        if (tq_status_t s = one(input[i], output[i], i); s != TQ_SUCCESS) return s;
    }
    return TQ_SUCCESS;
}

bool same_size(const tq_image& a, const tq_image& b) { return a.width == b.width && a.height == b.height; }

// Whole input into an output of its size.
tq_status_t convert_whole(tq_handle_t handle, const tq_image& input, const tq_image& output) {
    // The rectangle is the whole input and the sizes must match, so nearest interpolation samples
    // at the same size and only the format changes.
    if (created(input) == nullptr || created(output) == nullptr || !same_size(input, output)) return TQ_ERR_PARAM;
    Surface in, out;
    if (tq_status_t s = surfaces(handle, input, output, &in, &out); s != TQ_SUCCESS) return s;
    return scale_convert(in, cv::Rect(0, 0, in.width, in.height), out, cv::INTER_NEAREST, bt601_limited());
}

// The channel planes of a planar, separate or gray surface in memory order.
int channel_planes(const Surface& s, cv::Mat planes[3]) {
    // A gray surface has its single channel in plane 0 at full size.
    if (s.kind() == Kind::kGray) {
        planes[0] = s.mat(0, s.height, s.width);
        return 1;
    }
    // Returns 0 when bgr_planes cannot give three planes; callers treat that as not supported.
    if (!bgr_planes(s, planes)) return 0;
    // bgr_planes returns B, G, R, so for RGB-ordered formats the first and last are swapped to
    // restore memory order. For FORMAT_RGB_PLANAR, index 0 is then R, the first plane in memory,
    // and it takes alpha_0 and beta_0.
    if (s.format == FORMAT_RGB_PLANAR || s.format == FORMAT_RGBP_SEPARATE) std::swap(planes[0], planes[2]);
    return 3;
}

// Each channel's linear map in parts shared out across the unit's workers. A part is a run of whole
// rows, or of a continuous plane's pixels at least as long as the vector step, so that every pixel
// is converted as a call on the whole plane converts it.
void convert_planes(const cv::Mat* from, const cv::Mat* to, int channels, int depth, const double* alpha,
                    const double* beta) {
    // Target elements per part. A continuous 1920x1080 one-channel plane has 2073600 elements,
    // which gives 63 parts of 32914 or 32915 elements; a plane under 32768 elements stays one
    // part.
    constexpr int kPartPixels = 1 << 15;
    struct Part {
        cv::Mat src, dst;
        int channel;
    };
    std::vector<Part> parts;
    // Output elements of all channels, used only as the cost hint passed to parallel_for.
    double elements = 0;
    for (int c = 0; c < channels; ++c) {
        elements += static_cast<double>(to[c].total());
        // Only when both sides are continuous is each reshaped into a single row, so a part may
        // end mid-row; otherwise parts are row ranges, because rows are not adjacent in memory.
        const bool run = from[c].isContinuous() && to[c].isContinuous();
        const cv::Mat src = run ? from[c].reshape(1, 1) : from[c];
        const cv::Mat dst = run ? to[c].reshape(1, 1) : to[c];
        const int length = run ? src.cols : src.rows;
        // Capped at `length` so that no span is empty. For a strided 1080-row plane the 63 parts
        // hold 17 or 18 rows each.
        const int count = std::clamp(static_cast<int>(src.total() / kPartPixels), 1, length);
        for (int i = 0; i < count; ++i) {
            // Computed in long long so that length * i cannot overflow. Consecutive spans share
            // their bounds, so together they cover [0, length) exactly once.
            const cv::Range span(static_cast<int>(static_cast<long long>(length) * i / count),
                                 static_cast<int>(static_cast<long long>(length) * (i + 1) / count));
            parts.push_back(run ? Part{src.colRange(span), dst.colRange(span), c}
                                : Part{src.rowRange(span), dst.rowRange(span), c});
        }
    }
    // Some 0.25 ns an element on one core.
    parallel_for(cv::Range(0, static_cast<int>(parts.size())), 0.25 * elements, [&](const cv::Range& range) {
        // The parts never overlap, so workers write them without synchronisation.
        for (int i = range.start; i < range.end; ++i) {
            Part& p = parts[i];
            // `to` already has the output depth, size and element type, so convertTo writes into
            // the existing view rather than allocating.
            p.src.convertTo(p.dst, depth, alpha[p.channel], beta[p.channel]);
        }
    });
}

}  // namespace

extern "C" {

tq_status_t tqcv_image_resize(tq_handle_t handle, int input_num, tqcv_resize_request* request, tq_image* input,
                              tq_image* output) {
    TQCV_INJECTION_POINT();
    // `resize_img_attr` must hold at least one region.
    if (request == nullptr || request->resize_img_attr == nullptr || request->roi_num < 1) return TQ_ERR_PARAM;
    // Only stretching to the output size is emulated; any other fit is refused before images are
    // checked.
    if (request->stretch_fit != 1) return TQ_ERR_NOT_SUPPORTED;
    const int interpolation = cv_interpolation(request->interpolation);
    // A negative value from cv_interpolation means the requested mode has no OpenCV equivalent.
    if (interpolation < 0) return TQ_ERR_PARAM;
    return each_image(input_num, input, output, [&](const tq_image& in_image, const tq_image& out_image, int i) {
        // Each image uses its own region when there is one per image; otherwise every image uses
        // region 0. With roi_num 1 and input_num 4, all four crop and scale the same way.
        const tqcv_resize_region& r = request->resize_img_attr[request->roi_num == input_num ? i : 0];
        // The output must already have the size the region asks for; it is not resized to fit.
        if (created(out_image) == nullptr || out_image.width != r.out_width || out_image.height != r.out_height) {
            return TQ_ERR_PARAM;
        }
        const cv::Rect crop(r.start_x, r.start_y, r.in_width, r.in_height);
        if (created(in_image) == nullptr || !inside(crop, in_image.width, in_image.height)) return TQ_ERR_PARAM;
        Surface in, out;
        if (tq_status_t s = surfaces(handle, in_image, out_image, &in, &out); s != TQ_SUCCESS) return s;
        return scale_convert(in, crop, out, interpolation, bt601_limited());
    });
}

tq_status_t tqcv_image_storage_convert(tq_handle_t handle, int image_num, tq_image* input, tq_image* output) {
    TQCV_INJECTION_POINT();
    return each_image(image_num, input, output, [&](const tq_image& in, const tq_image& out, int) {
        return convert_whole(handle, in, out);
    });
}

tq_status_t tqcv_image_yuv2bgr_ext(tq_handle_t handle, int image_num, tq_image* input, tq_image* output) {
    TQCV_INJECTION_POINT();
    return each_image(image_num, input, output, [&](const tq_image& in, const tq_image& out, int) {
        // Same as storage_convert, but limited to YUV inputs and RGB outputs.
        if (kind_of(in.image_format) != Kind::kYuv || kind_of(out.image_format) != Kind::kRgb) return TQ_ERR_PARAM;
        return convert_whole(handle, in, out);
    });
}

tq_status_t tqcv_image_convert_to(tq_handle_t handle, int input_num, tqcv_linear_coeffs coeffs, tq_image* input,
                                  tq_image* output) {
    TQCV_INJECTION_POINT();
    // Index c is the channel in memory order, as channel_planes returns them.
    const double alpha[3] = {coeffs.alpha_0, coeffs.alpha_1, coeffs.alpha_2};
    const double beta[3] = {coeffs.beta_0, coeffs.beta_1, coeffs.beta_2};
    return each_image(input_num, input, output, [&](const tq_image& in_image, const tq_image& out_image, int) {
        // The data types may differ: the output depth chosen below decides what convertTo writes.
        if (created(in_image) == nullptr || created(out_image) == nullptr || !same_size(in_image, out_image) ||
            in_image.image_format != out_image.image_format) {
            return TQ_ERR_PARAM;
        }
        Surface in, out;
        if (tq_status_t s = surfaces(handle, in_image, out_image, &in, &out); s != TQ_SUCCESS) return s;
        cv::Mat from[3], to[3];
        const int channels = channel_planes(in, from);
        // The 4N types have no OpenCV depth. Packed RGB has no separate planes, so channel_planes
        // returns 0 for it.
        if (channels == 0 || in.depth() < 0 || out.depth() < 0 || channel_planes(out, to) != channels) {
            return TQ_ERR_NOT_SUPPORTED;
        }
        convert_planes(from, to, channels, out.depth(), alpha, beta);
        return TQ_SUCCESS;
    });
}

tq_status_t tqcv_image_crop(tq_handle_t handle, int crop_num, tqcv_rect* rects, tq_image input, tq_image* output) {
    TQCV_INJECTION_POINT();
    // One input is cut into crop_num outputs, with rects[i] giving output[i].
    if (crop_num < 1 || rects == nullptr || output == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < crop_num; ++i) {
        const cv::Rect crop = to_rect(rects[i]);
        const tq_image& out_image = output[i];
        if (created(input) == nullptr || created(out_image) == nullptr || !inside(crop, input.width, input.height) ||
            out_image.width != crop.width || out_image.height != crop.height ||
            out_image.image_format != input.image_format || out_image.data_type != input.data_type) {
            return TQ_ERR_PARAM;
        }
        Surface in, out;
        if (tq_status_t s = surfaces(handle, input, out_image, &in, &out); s != TQ_SUCCESS) return s;
        // The output is the crop's size, so nearest interpolation copies the window without
        // scaling. An error stops the loop, leaving earlier outputs written.
        if (tq_status_t s = scale_convert(in, crop, out, cv::INTER_NEAREST, bt601_limited()); s != TQ_SUCCESS) {
            return s;
        }
    }
    return TQ_SUCCESS;
}

tq_status_t tq_image_get_format_info(tq_image* image, tq_image_format_info_t* info) {
    TQCV_INJECTION_POINT();
    if (image == nullptr || info == nullptr || created(*image) == nullptr) return TQ_ERR_PARAM;
    const tq_image_private* p = image->image_private;
    ImageLayout layout;
    // Gives the packed row size of each plane for this format, type and size. Those sizes are
    // compared with the image's actual strides below.
    if (!image_layout(image->image_format, image->data_type, image->width, image->height, &layout)) {
        return TQ_ERR_PARAM;
    }
    *info = tq_image_format_info_t{};
    info->plane_nb = p->planes;
    info->image_format = image->image_format;
    // Starts at 1 and becomes 0 once any plane's stride differs from its packed row size.
    info->default_stride = 1;
    const int e = element_size(image->data_type);
    for (int i = 0; i < p->planes; ++i) {
        if (p->binding != Binding::kNone) info->plane_data[i] = p->mem[i];
        info->stride[i] = p->strides[i];
        // Width in elements, not bytes: a 3840-byte row of 2-byte elements gives 1920.
        info->width[i] = static_cast<int>(layout.row_bytes[i] / e);
        info->height[i] = p->rows[i];
        if (p->strides[i] != layout.row_bytes[i]) info->default_stride = 0;
    }
    return TQ_SUCCESS;
}

}  // extern "C"
