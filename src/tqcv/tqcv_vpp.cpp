// Crop, resize and format conversion on the image processing unit (VPP).
#include <cstdio>

#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using tqcv_support::OutputRule;

namespace {

// The status the VPP gives for conversions it cannot do; the tensor unit takes over then.
constexpr int kVppUnsupported = 9;

// Logs the source and destination descriptors of a failed call under the fixed " src:" and " dst:"
// labels so the two can be told apart in the log.
void print_pair(const tq_image& input, const tq_image& output) {
    print_image(input, " src:");
    print_image(output, " dst:");
}

}  // namespace

// Runs the VPP on each of the input_num images in turn, one request per image with the same crop
// rectangle, and writes image i into output[i]. The target size comes from the output descriptors,
// not from the ignored resize_w and resize_h. If the VPP answers kVppUnsupported, the batch goes
// to the tensor-unit resize; any other failure returns KOVA_ERR_IMAGE_TQCV.
int Tqcv::vpp_crop_and_resize(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                              int /*resize_w*/, int /*resize_h*/, int input_num, tqcv_resize_algorithm resize_alg) {
    if (input_num < 1) {
        std::printf("vpp_crop_and_resize error, invalid input_num[%d]!\n", input_num);
        return 6;
    }
    tqcv_rect rect{crop_x0, crop_y0, crop_w, crop_h};
    for (int i = 0; i < input_num; ++i) {
        const int ret = tqcv_image_vpp_convert(raw(), 1, input[i], &output[i], &rect, resize_alg);
        // Images the VPP has already converted stay converted; a later failure does not undo them.
        if (ret == 0) continue;
        if (ret != kVppUnsupported) {
            SPDLOG_ERROR("tqcv_image_vpp_convert err={}", ret);
            print_pair(input[0], output[0]);
            return KOVA_ERR_IMAGE_TQCV;
        }
        SPDLOG_WARN("vpp_crop_and_resize error, vpp not support, try tpu resize");
        print_pair(input[0], output[0]);
        // The fallback takes its target size from output[0] alone and covers all input_num images
        // from index 0, so images the VPP already handled are resized again.
        tqcv_resize_region region{crop_x0, crop_y0, crop_w, crop_h, output[0].width, output[0].height};
        tqcv_resize_request request = tqcv_support::resize_request(region, resize_alg);
        // One tensor-unit call covers the whole batch, so success returns at once without going
        // back to the loop.
        if (int tpu = tqcv_image_resize(raw(), input_num, &request, input, output)) {
            SPDLOG_ERROR("tqcv_image_resize err={}", tpu);
            print_pair(input[0], output[0]);
            return KOVA_ERR_IMAGE_TQCV;
        }
        return 0;
    }
    return 0;
}

// Sizes the output for resize_w by resize_h through prepare_output before handing the single image
// to the pointer form, which reads the target size from the output descriptor.
int Tqcv::vpp_crop_and_resize(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                              int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    tqcv_support::prepare_output(handle_, input.data(), output, resize_w, resize_h, OutputRule::kResize);
    return vpp_crop_and_resize(&input.data(), &output.data(), crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h,
                               1, resize_alg);
}

TQImage Tqcv::vpp_crop_and_resize(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                                  int resize_h, tqcv_resize_algorithm resize_alg) {
    // The name output is not declared in this method, so the KOVA_TQCV_RETURNING expansion
    // supplies it along with the image that is returned.
    return KOVA_TQCV_RETURNING(TQImage, "vpp_crop_and_resize", vpp_crop_and_resize(input, output, crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, resize_alg));
}

// A crop is a crop-and-resize to the crop's own size, a one-to-one mapping with nearest-neighbour
// sampling: a 100x50 crop at (10,20) yields a 100x50 image.
int Tqcv::vpp_crop(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    return vpp_crop_and_resize(input, output, crop_x0, crop_y0, crop_w, crop_h, crop_w, crop_h, TQCV_INTER_NEAREST);
}

TQImage Tqcv::vpp_crop(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    return KOVA_TQCV_RETURNING(TQImage, "vpp_crop", vpp_crop(input, output, crop_x0, crop_y0, crop_w, crop_h));
}

// The whole frame serves as the crop rectangle: a 1920x1080 input resized to 640x360 asks for
// (0,0,1920,1080) scaled to 640x360.
int Tqcv::vpp_resize(TQImage& input, TQImage& output, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    return vpp_crop_and_resize(input, output, 0, 0, input.width(), input.height(), resize_w, resize_h, resize_alg);
}

TQImage Tqcv::vpp_resize(TQImage& input, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    return KOVA_TQCV_RETURNING(TQImage, "vpp_resize", vpp_resize(input, output, resize_w, resize_h, resize_alg));
}

// The padding form of the batch conversion. The VPP converts each image with the crop rectangle
// and the fill from padding_in, and the target size again comes from the output descriptors. There
// is no tensor-unit fallback, so any non-zero status stops the loop with KOVA_ERR_IMAGE_TQCV and
// leaves earlier outputs written.
int Tqcv::vpp_crop_and_resize_padding(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w,
                                      int crop_h, int /*resize_w*/, int /*resize_h*/, PaddingAtrr& padding_in,
                                      int input_num, tqcv_resize_algorithm resize_alg) {
    if (input_num < 1) {
        std::printf("vpp_crop_and_resize_padding error, invalid input_num[%d]!\n", input_num);
        return KOVA_ERR_IMAGE_PARAM;
    }
    tqcv_rect rect{crop_x0, crop_y0, crop_w, crop_h};
    for (int i = 0; i < input_num; ++i) {
        // Built inside the loop from padding_in's stx, sty, w, h and r, g, b values, so every
        // image gets an identical copy.
        tqcv_padding_request padding{padding_in.stx, padding_in.sty, padding_in.w, padding_in.h,
                                     padding_in.r,   padding_in.g,   padding_in.b, 1};
        if (int ret = tqcv_image_vpp_convert_padding(raw(), 1, input[i], &output[i], &padding, &rect, resize_alg)) {
            SPDLOG_ERROR("tqcv_image_vpp_convert_padding err={}", ret);
            print_pair(input[i], output[i]);
            return KOVA_ERR_IMAGE_TQCV;
        }
    }
    return 0;
}

int Tqcv::vpp_crop_and_resize_padding(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w,
                                      int crop_h, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                      tqcv_resize_algorithm resize_alg) {
    tqcv_support::prepare_output(handle_, input.data(), output, resize_w, resize_h, OutputRule::kResize);
    return vpp_crop_and_resize_padding(&input.data(), &output.data(), crop_x0, crop_y0, crop_w, crop_h, resize_w,
                                       resize_h, padding_in, 1, resize_alg);
}

TQImage Tqcv::vpp_crop_and_resize_padding(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                          int resize_w, int resize_h, PaddingAtrr& padding_in,
                                          tqcv_resize_algorithm resize_alg) {
    return KOVA_TQCV_RETURNING(TQImage, "vpp_crop_and_resize_padding", vpp_crop_and_resize_padding(input, output, crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, padding_in, resize_alg));
}

// The full input frame is the crop, so only the resize and the padding apply.
int Tqcv::vpp_resize_padding(TQImage& input, TQImage& output, int resize_w, int resize_h, PaddingAtrr& padding_in,
                             tqcv_resize_algorithm resize_alg) {
    return vpp_crop_and_resize_padding(input, output, 0, 0, input.width(), input.height(), resize_w, resize_h,
                                       padding_in, resize_alg);
}

TQImage Tqcv::vpp_resize_padding(TQImage& input, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                 tqcv_resize_algorithm resize_alg) {
    return KOVA_TQCV_RETURNING(TQImage, "vpp_resize_padding", vpp_resize_padding(input, output, resize_w, resize_h, padding_in, resize_alg));
}

}  // namespace kova
