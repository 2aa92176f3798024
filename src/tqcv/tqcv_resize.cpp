// Crop and resize on the tensor unit.
#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using tqcv_support::OutputRule;

// Returns 0, KOVA_ERR_IMAGE_PARAM for input_num below 1, or KOVA_ERR_IMAGE_TQCV when the library
// fails, whose own status is then only logged.
int Tqcv::crop_and_resize(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                          int resize_w, int resize_h, int input_num, tqcv_resize_algorithm resize_alg) {
    if (input_num < 1) {
        SPDLOG_ERROR("crop_and_resize error, invalid input_num[{}]!", input_num);
        return KOVA_ERR_IMAGE_PARAM;
    }
    // The unsigned cast also catches negatives: -1 becomes a large value above 2 and falls back to
    // nearest, as 3 does.
    if (static_cast<unsigned>(resize_alg) > 2u) {
        spdlog::info("Error resize_alg, use default TQCV_INTER_NEAREST");
        resize_alg = TQCV_INTER_NEAREST;
    }
    tqcv_resize_region region{crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h};
    tqcv_resize_request request = tqcv_support::resize_request(region, resize_alg);
    if (int ret = tqcv_image_resize(raw(), input_num, &request, input, output)) {
        SPDLOG_ERROR("crop_and_resize failed, tqcv_image_resize() ret {}", ret);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

int Tqcv::crop_and_resize(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                          int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    // The output is created or reset to resize_w by resize_h first, following the kResize format
    // and stride rules.
    tqcv_support::prepare_output(handle_, input.data(), output, resize_w, resize_h, OutputRule::kResize);
    return crop_and_resize(&input.data(), &output.data(), crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, 1,
                           resize_alg);
}

TQImage Tqcv::crop_and_resize(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                              int resize_h, tqcv_resize_algorithm resize_alg) {
    return KOVA_TQCV_RETURNING(TQImage, "crop_and_resize", crop_and_resize(input, output, crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, resize_alg));
}

// A crop is a resize to the crop's own size with nearest sampling, so pixels come out unscaled.
int Tqcv::crop(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    return crop_and_resize(input, output, crop_x0, crop_y0, crop_w, crop_h, crop_w, crop_h, TQCV_INTER_NEAREST);
}

TQImage Tqcv::crop(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    return KOVA_TQCV_RETURNING(TQImage, "crop", crop(input, output, crop_x0, crop_y0, crop_w, crop_h));
}

int Tqcv::resize(TQImage& input, TQImage& output, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    // The crop covers the whole input, so only scaling takes place.
    const int ret =
        crop_and_resize(input, output, 0, 0, input.width(), input.height(), resize_w, resize_h, resize_alg);
    if (ret) SPDLOG_ERROR("resize failed, crop_and_resize() ret {}", ret);
    return ret;
}

TQImage Tqcv::resize(TQImage& input, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    return KOVA_TQCV_RETURNING(TQImage, "resize", resize(input, output, resize_w, resize_h, resize_alg));
}

}  // namespace kova
