// Linear transform, format conversions on the VPP and the tensor unit, YUV to BGR.
#include <cstdio>

#include <spdlog/spdlog.h>

#include "image/image_slots.h"
#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using tqcv_support::OutputRule;

namespace {

// Index of the first image that differs from image 0, or -1.
int first_mismatch(const tq_image* images, int count) {
    // The scan starts at 1, so a count of 1 always gives -1. For example, images 0 and 1 matching
    // but image 2 differing gives 2.
    for (int i = 1; i < count; ++i)
        if (!same_geometry(images[0], images[i])) return i;
    return -1;
}

}  // namespace

int Tqcv::convert_to(tq_image* input, tq_image* output, const AlphaBeta& alpha_beta, int input_num) {
    if (input_num < 1) {
        std::printf("tqcv_image_convert_to error, invalid input_num[%d]!\n", input_num);
        return KOVA_ERR_IMAGE_PARAM;
    }
    // Every input must match input 0, and every output must match output 0. Outputs are not
    // compared with inputs here. The first differing image is printed before refusing.
    if (int i = first_mismatch(input, input_num); i >= 0) {
        SPDLOG_ERROR("convert_to error: The width, height, data type, and format of each input must be equal!");
        print_image(input[i], "src: ");
        return KOVA_ERR_IMAGE_PARAM;
    }
    if (int i = first_mismatch(output, input_num); i >= 0) {
        SPDLOG_ERROR("convert_to error: The width, height, data type, and format of each output must be equal!");
        print_image(output[i], "dst: ");
        return KOVA_ERR_IMAGE_PARAM;
    }
    // The three pairs are passed to the library flattened in order: first then second of each.
    const auto& [c0, c1, c2] = alpha_beta;
    SPDLOG_DEBUG("convert_to alpha_beta {} {} {} {} {} {}", c0.first, c0.second, c1.first, c1.second, c2.first,
                 c2.second);
    // Packed BGR input is refused before any library call with kRefused. The throwing overload
    // turns that status into the kConvertToPacked text.
    if (input[0].image_format == FORMAT_BGR_PACKED) {
        std::printf("%s\n", tqcv_support::kConvertToPacked);
        return tqcv_support::kRefused;
    }
    tqcv_linear_coeffs coeffs{c0.first, c0.second, c1.first, c1.second, c2.first, c2.second};
    if (tqcv_image_convert_to(raw(), input_num, coeffs, input, output)) {
        std::printf("tqcv_image_convert_to error, src.format=%d, dst.format=%d", input[0].image_format,
                    output[0].image_format);
        std::fflush(stdout);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

int Tqcv::convert_to(TQImage& input, TQImage& output, const AlphaBeta& alpha_beta) {
    // The output is prepared with the linear rule against the input's width and height before the
    // single-image call.
    tqcv_support::prepare_output(handle_, input.data(), output, input.width(), input.height(), OutputRule::kLinear);
    return convert_to(&input.data(), &output.data(), alpha_beta, 1);
}

TQImage Tqcv::convert_to(TQImage& input, const AlphaBeta& alpha_beta) {
    TQImage output;
    const int status = convert_to(input, output, alpha_beta);
    KOVA_TQCV_THROW_BECAUSE(status, "convert_to",
                            status == tqcv_support::kRefused ? tqcv_support::kConvertToPacked : "");
    return output;
}

int Tqcv::vpp_convert_format(TQImage& input, TQImage& output) {
    tqcv_support::prepare_output(handle_, input.data(), output, input.width(), input.height(),
                                 OutputRule::kVppFormat);
    // This converts one image with no region argument (nullptr) and linear interpolation. Library
    // failures are reported as KOVA_ERR_IMAGE_TQCV, not as the library status.
    if (int ret = tqcv_image_vpp_convert(raw(), 1, input.data(), &output.data(), nullptr, TQCV_INTER_LINEAR)) {
        SPDLOG_ERROR("vpp_convert_format failed, tqcv_image_vpp_convert() ret {}.", ret);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

TQImage Tqcv::vpp_convert_format(TQImage& input, tq_image_format_ext image_format) {
    // The output is created up front with the input's size and dtype in the requested format,
    // before the two-argument overload prepares it.
    TQImage output(handle_, input.height(), input.width(), image_format, input.dtype());
    KOVA_TQCV_THROW(vpp_convert_format(input, output), "vpp_convert_format");
    return output;
}

int Tqcv::convert_format(TQImage& input, TQImage& output) {
    tqcv_support::prepare_output(handle_, input.data(), output, input.width(), input.height(), OutputRule::kFormat);
    // Gray output always goes through YUV420P. Any other input, for example planar BGR, is first
    // converted on the VPP into a temporary YUV420P image and then reduced to gray.
    if (output.format() == FORMAT_GRAY) {
        int ret = 0;
        if (input.format() == FORMAT_YUV420P) {
            ret = convert_yuv420p_to_gray(input, output);
        } else {
            // This overload throws when the VPP conversion fails, so the gray path can throw
            // instead of returning a status.
            TQImage yuv = vpp_convert_format(input, FORMAT_YUV420P);
            ret = convert_yuv420p_to_gray(yuv, output);
        }
        if (ret) {
            SPDLOG_ERROR("convert_to_gray error: failed to call convert_yuv420p_to_gray!");
            print_image(input.data(), "src: ");
            print_image(output.data(), "dst: ");
        }
        return ret;
    }
    // Non-gray targets use the storage conversion, and its raw library status is returned
    // unchanged.
    if (int ret = tqcv_image_storage_convert(raw(), 1, &input.data(), &output.data())) {
        SPDLOG_ERROR("tqcv_image_storage_convert Failed: {}", ret);
        return ret;
    }
    return 0;
}

TQImage Tqcv::convert_format(TQImage& input, tq_image_format_ext image_format) {
    TQImage output(handle_, input.height(), input.width(), image_format, input.dtype());
    // Any nonzero status, whether from the library or from the gray path, becomes the same generic
    // exception.
    if (convert_format(input, output)) {
        SPDLOG_ERROR("convert_format failed!");
        throw KovaTQImageError("tqcv api fail");
    }
    return output;
}

int Tqcv::yuv2bgr(TQImage& input, TQImage& output) {
    tqcv_support::prepare_output(handle_, input.data(), output, input.width(), input.height(), OutputRule::kYuv);
    if (int ret = tqcv_image_yuv2bgr_ext(raw(), 1, &input.data(), &output.data())) {
        SPDLOG_ERROR("yuv2bgr failed, tqcv_image_yuv2bgr_ext() ret {}.", ret);
        return ret;
    }
    return 0;
}

TQImage Tqcv::yuv2bgr(TQImage& input) {
    TQImage output;
    const int status = yuv2bgr(input, output);
    if (status != 0) {
        // The reason text comes from refused_input, which looks at the input descriptor and the
        // status.
        KOVA_TQCV_THROW_BECAUSE(status, "yuv2bgr",
                                tqcv_support::refused_input(input.data(), "tqcv_image_yuv2bgr_ext", status));
    }
    return output;
}

}  // namespace kova
