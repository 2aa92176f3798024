// Affine and perspective warps.
#include <cstdio>
#include <vector>

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using tqcv_support::OutputRule;

namespace {

// True only for the two planar RGB orders, the one layout the warps here accept.
bool rgb_planar(tq_image_format_ext format) { return format == FORMAT_RGB_PLANAR || format == FORMAT_BGR_PLANAR; }

}  // namespace

// Checks every image before doing any work, so one bad image leaves all outputs untouched. Each
// input must be RGB or BGR planar, and each output must already be created with the input's format
// and data type. The matrices are then flattened, and the whole batch goes to one library call.
int Tqcv::warp(tq_image* input, tq_image* output, const AffineMatrix* matrix, int use_bilinear,
               bool similar_to_opencv, int input_num) {
    if (input_num <= 0 || matrix == nullptr) {
        std::printf("warp error, invalid input_num[%d]!\n", input_num);
        return KOVA_ERR_IMAGE_PARAM;
    }
    for (int i = 0; i < input_num; ++i) {
        if (!rgb_planar(input[i].image_format)) {
            SPDLOG_ERROR("Only support image format FORMAT_BGR_PLANAR or FORMAT_RGB_PLANAR. Please convert it first.");
            return KOVA_ERR_IMAGE_UNSUPPORTED;
        }
        // The warp writes into the output's planes as they are; another layout would be misread.
        if (!descriptor_created(output[i]) || output[i].image_format != input[i].image_format ||
            output[i].data_type != input[i].data_type) {
            SPDLOG_ERROR("warp error: the output must be created in the input's format and data type!");
            print_image(input[i], "src: ");
            print_image(output[i], "dst: ");
            return KOVA_ERR_IMAGE_PARAM;
        }
    }
    // Six floats per image sit in one buffer that is never resized after the pointers below are
    // taken, so each request's pointer stays valid through the call.
    std::vector<float> values(6 * static_cast<size_t>(input_num));
    std::vector<tqcv_affine_request> requests(input_num);
    for (int i = 0; i < input_num; ++i) {
        float* m = &values[6 * static_cast<size_t>(i)];
        // The first triple fills m[0..2] and the second fills m[3..5]; the pair {(1,0,0),(0,1,0)}
        // becomes {1,0,0,0,1,0}.
        std::tie(m[0], m[1], m[2]) = matrix[i].first;
        std::tie(m[3], m[4], m[5]) = matrix[i].second;
        requests[i] = tqcv_affine_request{m, 1};
    }
    // Both library functions share one signature, so the choice is a function pointer and the call
    // below is the same for either.
    const auto call = similar_to_opencv ? tqcv_image_warp_affine_similar_to_opencv : tqcv_image_warp_affine;
    if (int ret = call(raw(), input_num, requests.data(), input, output, use_bilinear)) {
        SPDLOG_WARN("warp failed, tqcv_image_warp_affine() ret {}.", ret);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

int Tqcv::warp(TQImage& input, TQImage& output, const AffineMatrix& matrix, int use_bilinear,
               bool similar_to_opencv) {
    // The warp keeps the input's size, so the output is prepared at input.width() by
    // input.height().
    tqcv_support::prepare_output(handle_, input.data(), output, input.width(), input.height(), OutputRule::kWarp);
    return warp(&input.data(), &output.data(), &matrix, use_bilinear, similar_to_opencv, 1);
}

TQImage Tqcv::warp(TQImage& input, const AffineMatrix& matrix, int use_bilinear, bool similar_to_opencv) {
    return KOVA_TQCV_RETURNING(TQImage, "warp", warp(input, output, matrix, use_bilinear, similar_to_opencv));
}

TQImage Tqcv::warp_perspective(TQImage& input, const Quadrilateral& coordinate, int output_width, int output_height,
                               tq_image_format_ext format, tq_image_data_format_ext dtype, int use_bilinear) {
    // Unlike the affine form, this one throws KovaTQImageError on failure instead of returning a
    // status. It creates its own output at output_width by output_height in the requested format
    // and data type.
    if (!rgb_planar(format)) {
        SPDLOG_ERROR("Output Format Error, Only support FORMAT_BGR_PLANAR and FORMAT_RGB_PLANAR!");
        throw KovaTQImageError("not supported");
    }
    if (dtype != DATA_TYPE_EXT_1N_BYTE && dtype != DATA_TYPE_EXT_4N_BYTE) {
        SPDLOG_ERROR("Output dtype Error, Only support DATA_TYPE_EXT_1N_BYTE and DATA_TYPE_EXT_4N_BYTE!");
        throw KovaTQImageError("not supported");
    }
    if (output_width <= 0 || output_height <= 0) {
        SPDLOG_ERROR("warp_perspective error: invalid output size {}x{}!", output_width, output_height);
        throw KovaTQImageError("invalid argument");
    }
    TQImage output(handle_, output_height, output_width, format, dtype);
    const auto& [p0, p1, p2, p3] = coordinate;
    // The four x values come first, then the four y values: points (0,0), (100,0), (0,50),
    // (100,50) become {0,100,0,100,0,0,50,50}.
    int corners[8] = {p0.first, p1.first, p2.first, p3.first, p0.second, p1.second, p2.second, p3.second};
    tqcv_perspective_request request{corners, 1};

    // Declared outside the branch so that source, which may point at it, stays valid for the warp
    // call below.
    TQImage converted;
    TQImage* source = &input;
    if (input.format() != format || input.dtype() != dtype) {
        converted = TQImage(handle_, input.height(), input.width(), format, dtype);
        // The VPP path is taken only when the width is a multiple of 16 and the height is even. A
        // 1920x1080 input qualifies; a 1000x500 input leaves 8 over and uses convert_format.
        const bool vpp_fits = input.width() % 16 == 0 && input.height() % 2 == 0;
        const int ret = vpp_fits ? vpp_convert_format(input, converted) : convert_format(input, converted);
        if (ret) {
            SPDLOG_ERROR("warp_perspective error: converting the input failed, ret {}", ret);
            throw KovaTQImageError("tqcv api fail");
        }
        source = &converted;
    }
    if (int ret = tqcv_image_warp_perspective_with_coordinate(raw(), 1, &request, &source->data(), &output.data(),
                                                              use_bilinear)) {
        SPDLOG_ERROR("tqcv_image_warp_perspective_with_coordinate err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    return output;
}

}  // namespace kova
