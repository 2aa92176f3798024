// The operations over image arrays. A batch shares one crop, size and algorithm; input image 0
// stands for the size of all. Array-returning forms throw like the single-image forms.
#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using tqcv_support::prepare_batch;
using tqcv_support::kConvertToPacked;
using tqcv_support::kRefused;

namespace {

// Runs op(i) for every image in order and stops at the first non-zero status.
template <std::size_t N, typename Op>
int per_image(Op op) {
    for (std::size_t i = 0; i < N; ++i)
        if (int ret = op(i)) return ret;
    return 0;
}

}  // namespace

// Each image goes through the single-image crop_and_resize with a count of 1 and the same window.
// The first failure throws, and later images are left unprocessed.
template <std::size_t N>
TQImageArray<N> Tqcv::crop_and_resize(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                      int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    TQImageArray<N> output;
    // Outputs are BGR planar at the target size whatever the input format is.
    prepare_batch(handle_, output, input[0], resize_w, resize_h, FORMAT_BGR_PLANAR);
    KOVA_TQCV_THROW(per_image<N>([&](std::size_t i) {
                        return crop_and_resize(&input[i], &output[i], crop_x0, crop_y0, crop_w, crop_h, resize_w,
                                               resize_h, 1, resize_alg);
                    }),
                    "crop_and_resize");
    // Reached only when all N images succeeded.
    return output;
}

// Resizing to the crop's own size with nearest sampling gives a plain crop: a 100 by 50 window
// stays 100 by 50.
template <std::size_t N>
TQImageArray<N> Tqcv::crop(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    return crop_and_resize(input, crop_x0, crop_y0, crop_w, crop_h, crop_w, crop_h, TQCV_INTER_NEAREST);
}

template <std::size_t N>
TQImageArray<N> Tqcv::resize(TQImageArray<N>& input, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    // The window is all of input[0], so a 1920 by 1080 image gives (0, 0, 1920, 1080).
    return crop_and_resize(input, 0, 0, input[0].width, input[0].height, resize_w, resize_h, resize_alg);
}

// Status form: returns the first failing image's status instead of throwing, and skips the images
// after it.
template <std::size_t N>
int Tqcv::vpp_crop_and_resize(TQImageArray<N>& input, TQImageArray<N>& output, int crop_x0, int crop_y0, int crop_w,
                              int crop_h, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    // The output array is prepared from input[0] before any image is processed.
    prepare_batch(handle_, output, input[0], resize_w, resize_h, FORMAT_BGR_PLANAR);
    return per_image<N>([&](std::size_t i) {
        return vpp_crop_and_resize(&input[i], &output[i], crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, 1,
                                   resize_alg);
    });
}

template <std::size_t N>
TQImageArray<N> Tqcv::vpp_crop_and_resize(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                          int resize_w, int resize_h, tqcv_resize_algorithm resize_alg) {
    // output in the call is declared by the macro, which also returns it.
    return KOVA_TQCV_RETURNING(TQImageArray<N>, "vpp_crop_and_resize", vpp_crop_and_resize(input, output, crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, resize_alg));
}

template <std::size_t N>
TQImageArray<N> Tqcv::vpp_crop(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h) {
    // A same-size resize with nearest sampling, as in crop.
    return vpp_crop_and_resize(input, crop_x0, crop_y0, crop_w, crop_h, crop_w, crop_h, TQCV_INTER_NEAREST);
}

template <std::size_t N>
TQImageArray<N> Tqcv::vpp_resize(TQImageArray<N>& input, int resize_w, int resize_h,
                                 tqcv_resize_algorithm resize_alg) {
    // The window is the whole of input[0].
    return vpp_crop_and_resize(input, 0, 0, input[0].width, input[0].height, resize_w, resize_h, resize_alg);
}

template <std::size_t N>
int Tqcv::vpp_resize(TQImageArray<N>& input, TQImageArray<N>& output, int resize_w, int resize_h,
                     tqcv_resize_algorithm resize_alg) {
    // The window is the whole of input[0], with the status returned as in the output-array crop
    // and resize.
    return vpp_crop_and_resize(input, output, 0, 0, input[0].width, input[0].height, resize_w, resize_h, resize_alg);
}

// Unlike crop_and_resize, the whole batch goes to the library in one call with a count of N and
// one padding setting.
template <std::size_t N>
TQImageArray<N> Tqcv::vpp_crop_and_resize_padding(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w,
                                                  int crop_h, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                                  tqcv_resize_algorithm resize_alg) {
    TQImageArray<N> output;
    prepare_batch(handle_, output, input[0], resize_w, resize_h, FORMAT_BGR_PLANAR);
    KOVA_TQCV_THROW(vpp_crop_and_resize_padding(input.data(), output.data(), crop_x0, crop_y0, crop_w, crop_h,
                                                resize_w, resize_h, padding_in, static_cast<int>(N), resize_alg),
                    "vpp_crop_and_resize_padding");
    // Reached only when the batched call returned 0.
    return output;
}

template <std::size_t N>
TQImageArray<N> Tqcv::vpp_resize_padding(TQImageArray<N>& input, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                         tqcv_resize_algorithm resize_alg) {
    // The window is the whole of input[0], with the given padding.
    return vpp_crop_and_resize_padding(input, 0, 0, input[0].width, input[0].height, resize_w, resize_h, padding_in,
                                       resize_alg);
}

template <std::size_t N>
int Tqcv::convert_to(TQImageArray<N>& input, TQImageArray<N>& output, const AlphaBeta& alpha_beta) {
    // The output takes input[0]'s size and format, and the batch is converted in one call.
    prepare_batch(handle_, output, input[0], input[0].width, input[0].height, input[0].image_format);
    return convert_to(input.data(), output.data(), alpha_beta, static_cast<int>(N));
}

template <std::size_t N>
TQImageArray<N> Tqcv::convert_to(TQImageArray<N>& input, const AlphaBeta& alpha_beta) {
    TQImageArray<N> output;
    // The status form prepares the output before converting, so nothing is allocated here.
    const int status = convert_to(input, output, alpha_beta);
    // A kRefused status is thrown with the kConvertToPacked reason; any other failure is thrown
    // with no reason.
    KOVA_TQCV_THROW_BECAUSE(status, "convert_to", status == kRefused ? kConvertToPacked : "");
    return output;
}

template <std::size_t N>
TQImageArray<N> Tqcv::yuv2bgr(TQImageArray<N>& input) {
    TQImageArray<N> output;
    prepare_batch(handle_, output, input[0], input[0].width, input[0].height, FORMAT_BGR_PLANAR);
    // One call converts all N images through the raw handle.
    const int ret = tqcv_image_yuv2bgr_ext(raw(), static_cast<int>(N), input.data(), output.data());
    if (ret) {
        SPDLOG_ERROR("yuv2bgr failed, tqcv_image_yuv2bgr_ext() ret {}.", ret);
        // The failure reason is built from input[0] and the returned status.
        KOVA_TQCV_THROW_BECAUSE(ret, "yuv2bgr", tqcv_support::refused_input(input[0], "tqcv_image_yuv2bgr_ext", ret));
    }
    return output;
}

template <std::size_t N>
int Tqcv::warp(TQImageArray<N>& input, TQImageArray<N>& output, const std::array<AffineMatrix, N>& matrix,
               int use_bilinear, bool similar_to_opencv) {
    // A created output keeps its size; only slots a failed allocation left without memory are made again.
    const tq_image& size_of = output.is_created() ? output[0] : input[0];
    // An uncreated output gets input[0]'s size; the format follows input[0] in both cases.
    prepare_batch(handle_, output, input[0], size_of.width, size_of.height, input[0].image_format);
    // matrix[i] applies to image i, and all images go in one call with a count of N.
    return warp(input.data(), output.data(), matrix.data(), use_bilinear, similar_to_opencv, static_cast<int>(N));
}

template <std::size_t N>
TQImageArray<N> Tqcv::warp(TQImageArray<N>& input, const std::array<AffineMatrix, N>& matrix, int use_bilinear,
                           bool similar_to_opencv) {
    // output is declared by the macro, as in the returning crop and resize.
    return KOVA_TQCV_RETURNING(TQImageArray<N>, "warp", warp(input, output, matrix, use_bilinear, similar_to_opencv));
}

template <std::size_t N>
int Tqcv::image_copy_to(TQImageArray<N>& input, TQImageArray<N>& output, int start_x, int start_y) {
    // Neither array is allocated here, unlike the other forms; an uncreated array returns
    // KOVA_ERR_IMAGE_EMPTY.
    if (!input.is_created() || !output.is_created()) {
        SPDLOG_ERROR("input or output must be created before!");
        return KOVA_ERR_IMAGE_EMPTY;
    }
    // Every image is placed at the same start_x, start_y in its output.
    const int ret = per_image<N>([&](std::size_t i) { return image_copy_to(input[i], output[i], start_x, start_y); });
    // The log line records the shared offsets with the failing status.
    if (ret) SPDLOG_ERROR("image_copy_to failed, ret = {}, start_x {} start_y {}", ret, start_x, start_y);
    return ret;
}

template <std::size_t N>
int Tqcv::image_copy_to_padding(TQImageArray<N>& input, TQImageArray<N>& output, unsigned int padding_r,
                                unsigned int padding_g, unsigned int padding_b, int start_x, int start_y) {
    // Same precondition as image_copy_to, but failures here are returned without a log line.
    if (!input.is_created() || !output.is_created()) {
        SPDLOG_ERROR("input or output must be created before!");
        return KOVA_ERR_IMAGE_EMPTY;
    }
    return per_image<N>([&](std::size_t i) {
        // The same padding colour and offset apply to every image.
        return image_copy_to_padding(input[i], output[i], padding_r, padding_g, padding_b, start_x, start_y);
    });
}

// Explicit instantiations of the array forms; only the sizes listed below are built in this file.
#define KOVA_TQCV_BATCH(N)                                                                                        \
    template TQImageArray<N> Tqcv::crop_and_resize<N>(TQImageArray<N>&, int, int, int, int, int, int,             \
                                                      tqcv_resize_algorithm);                                     \
    template TQImageArray<N> Tqcv::crop<N>(TQImageArray<N>&, int, int, int, int);                                 \
    template TQImageArray<N> Tqcv::resize<N>(TQImageArray<N>&, int, int, tqcv_resize_algorithm);                  \
    template TQImageArray<N> Tqcv::vpp_crop_and_resize<N>(TQImageArray<N>&, int, int, int, int, int, int,         \
                                                          tqcv_resize_algorithm);                                 \
    template TQImageArray<N> Tqcv::vpp_crop<N>(TQImageArray<N>&, int, int, int, int);                             \
    template TQImageArray<N> Tqcv::vpp_resize<N>(TQImageArray<N>&, int, int, tqcv_resize_algorithm);              \
    template int Tqcv::vpp_resize<N>(TQImageArray<N>&, TQImageArray<N>&, int, int, tqcv_resize_algorithm);        \
    template TQImageArray<N> Tqcv::vpp_crop_and_resize_padding<N>(TQImageArray<N>&, int, int, int, int, int, int, \
                                                                  PaddingAtrr&, tqcv_resize_algorithm);           \
    template TQImageArray<N> Tqcv::vpp_resize_padding<N>(TQImageArray<N>&, int, int, PaddingAtrr&,                \
                                                         tqcv_resize_algorithm);                                  \
    template TQImageArray<N> Tqcv::convert_to<N>(TQImageArray<N>&, const AlphaBeta&);                             \
    template int Tqcv::convert_to<N>(TQImageArray<N>&, TQImageArray<N>&, const AlphaBeta&);                       \
    template TQImageArray<N> Tqcv::yuv2bgr<N>(TQImageArray<N>&);                                                  \
    template TQImageArray<N> Tqcv::warp<N>(TQImageArray<N>&, const std::array<AffineMatrix, N>&, int, bool);      \
    template int Tqcv::warp<N>(TQImageArray<N>&, TQImageArray<N>&, const std::array<AffineMatrix, N>&, int,       \
                               bool);                                                                             \
    template int Tqcv::image_copy_to<N>(TQImageArray<N>&, TQImageArray<N>&, int, int);                            \
    template int Tqcv::image_copy_to_padding<N>(TQImageArray<N>&, TQImageArray<N>&, unsigned int, unsigned int,   \
                                                unsigned int, int, int);
// Arrays of 2, 3, 4 and 8 images.
KOVA_TQCV_BATCH(2)
KOVA_TQCV_BATCH(3)
KOVA_TQCV_BATCH(4)
KOVA_TQCV_BATCH(8)
#undef KOVA_TQCV_BATCH

// The output-array crop and resize on the VPP serves three, four and eight images.
template int Tqcv::vpp_crop_and_resize<3>(TQImageArray<3>&, TQImageArray<3>&, int, int, int, int, int, int,
                                          tqcv_resize_algorithm);
template int Tqcv::vpp_crop_and_resize<4>(TQImageArray<4>&, TQImageArray<4>&, int, int, int, int, int, int,
                                          tqcv_resize_algorithm);
template int Tqcv::vpp_crop_and_resize<8>(TQImageArray<8>&, TQImageArray<8>&, int, int, int, int, int, int,
                                          tqcv_resize_algorithm);

}  // namespace kova
