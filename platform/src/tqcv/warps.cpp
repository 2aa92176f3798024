// Affine and perspective warps of planar RGB/BGR images, plane by plane with OpenCV.

#include <opencv2/imgproc.hpp>

#include "operation.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// Only these two formats have three colour planes that can be warped one at a time.
bool planar(const tq_image& image) {
    return image.image_format == FORMAT_RGB_PLANAR || image.image_format == FORMAT_BGR_PLANAR;
}

// Warps every colour plane of `input` into `output` (same format and data type) through the 2x3 or
// 3x3 matrix `m`, which maps output positions to input positions.
tq_status_t warp_planes(tq_handle_t handle, const tq_image& input, const tq_image& output, const cv::Mat& m,
                        int use_bilinear) {
    if (created(input) == nullptr || created(output) == nullptr || !planar(input) ||
        input.image_format != output.image_format || input.data_type != output.data_type) {
        return TQ_ERR_PARAM;
    }
    // Fails for types with no OpenCV depth (the 4N types) and for signed 8-bit.
    if (cv_depth(input.data_type) < 0 || cv_depth(input.data_type) == CV_8S) return TQ_ERR_NOT_SUPPORTED;
    Surface in, out;
    if (tq_status_t s = surfaces(handle, input, output, &in, &out); s != TQ_SUCCESS) return s;
    // With the inverse-map flag, OpenCV reads `m` as output-to-input. Its default constant border
    // leaves 0 wherever a position falls outside the input.
    const int flags = (use_bilinear != 0 ? cv::INTER_LINEAR : cv::INTER_NEAREST) | cv::WARP_INVERSE_MAP;
    for (int c = 0; c < 3; ++c) {
        // The input and output sizes may differ: each plane is read at its own size and written at
        // the output size.
        const cv::Mat from = in.mat(c, in.height, in.width);
        cv::Mat to = out.mat(c, out.height, out.width);
        // A 2x3 matrix selects the affine warp; any other, here the 3x3 from
        // getPerspectiveTransform, selects the perspective warp.
        if (m.rows == 2) {
            cv::warpAffine(from, to, m, to.size(), flags);
        } else {
            cv::warpPerspective(from, to, m, to.size(), flags);
        }
    }
    return TQ_SUCCESS;
}

// Runs `one(input, output, request, k)` for every matrix k of every request, outputs in order.
template <typename Request, typename One>
tq_status_t each_request(int input_num, const Request* request, const tq_image* input, const tq_image* output,
                         int Request::*count, One one) {
    // Outputs are taken one after another across all requests. For two inputs with counts 2 and 3,
    // input 0 fills outputs 0 and 1 and input 1 fills outputs 2 to 4, so `output` must hold five
    // images.
    if (input_num < 1 || request == nullptr || input == nullptr || output == nullptr) return TQ_ERR_PARAM;
    int next = 0;
    for (int i = 0; i < input_num; ++i) {
        // A count below one stops the whole batch, leaving outputs for earlier requests already
        // written.
        if (request[i].*count < 1) return TQ_ERR_PARAM;
        for (int k = 0; k < request[i].*count; ++k) {
            if (tq_status_t s = one(input[i], output[next++], request[i], k); s != TQ_SUCCESS) return s;
        }
    }
    return TQ_SUCCESS;
}

tq_status_t warp_affine(tq_handle_t handle, int input_num, tqcv_affine_request* request, tq_image* input,
                        tq_image* output, int use_bilinear, bool forward) {
    return each_request(input_num, request, input, output, &tqcv_affine_request::matrix_num,
                        [&](const tq_image& in, const tq_image& out, const tqcv_affine_request& r, int k) {
                            if (r.m == nullptr) return TQ_ERR_PARAM;
                            // Matrix k is the six floats at r.m + 6k, in row-major order, wrapped
                            // without copying.
                            cv::Mat m(2, 3, CV_32F, r.m + 6 * k);
                            cv::Mat inverse;
                            // In the forward form, the matrix maps input to output, as
                            // cv::warpAffine takes it by default. Inverting it gives the
                            // output-to-input map that warp_planes requires.
                            if (forward) cv::invertAffineTransform(m, inverse);
                            return warp_planes(handle, in, out, forward ? inverse : m, use_bilinear);
                        });
}

}  // namespace

extern "C" {

tq_status_t tqcv_image_warp_affine(tq_handle_t handle, int input_num, tqcv_affine_request* request, tq_image* input,
                                   tq_image* output, int use_bilinear) {
    TQCV_INJECTION_POINT();
    // The matrix is passed as given, so it must already map output positions to input positions.
    return warp_affine(handle, input_num, request, input, output, use_bilinear, false);
}

tq_status_t tqcv_image_warp_affine_similar_to_opencv(tq_handle_t handle, int input_num, tqcv_affine_request* request,
                                                     tq_image* input, tq_image* output, int use_bilinear) {
    TQCV_INJECTION_POINT();
    return warp_affine(handle, input_num, request, input, output, use_bilinear, true);
}

tq_status_t tqcv_image_warp_perspective_with_coordinate(tq_handle_t handle, int input_num,
                                                        tqcv_perspective_request* request, tq_image* input,
                                                        tq_image* output, int use_bilinear) {
    TQCV_INJECTION_POINT();
    return each_request(input_num, request, input, output, &tqcv_perspective_request::coordinate_num,
                        [&](const tq_image& in, const tq_image& out, const tqcv_perspective_request& r, int k) {
                            // The output is checked here because its size is read below, before
                            // warp_planes runs its own checks.
                            if (r.coordinate == nullptr || created(out) == nullptr) return TQ_ERR_PARAM;
                            // Each set has eight ints: four x values, then the four y values of
                            // the same points.
                            const int* c = r.coordinate + 8 * k;
                            // The last column and row, so the corners fall on edge pixels. A
                            // 100x50 output gives w = 99 and h = 49.
                            const float w = static_cast<float>(out.width - 1), h = static_cast<float>(out.height - 1);
                            // Output corners in the order top-left, top-right, bottom-left,
                            // bottom-right. Corner j is paired with input point (c[j], c[4 + j]).
                            const cv::Point2f corners[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
                            const cv::Point2f points[4] = {{float(c[0]), float(c[4])}, {float(c[1]), float(c[5])},
                                                           {float(c[2]), float(c[6])}, {float(c[3]), float(c[7])}};
                            // Maps output corners to input points, which is the output-to-input
                            // direction warp_planes expects.
                            const cv::Mat m = cv::getPerspectiveTransform(corners, points);
                            return warp_planes(handle, in, out, m, use_bilinear);
                        });
}

}  // extern "C"
