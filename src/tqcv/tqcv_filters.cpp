// Gaussian blur, Sobel derivatives, transposition and the weighted sum of two images.
#include <algorithm>
#include <array>
#include <string_view>

#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

namespace {

using tqcv_support::kRefused;
// One limit shared by the blur kernel sides, the blur width check and the Sobel width check.
constexpr int kMaxFilterWidth = 2048;

// Logs the message and the input's descriptor and returns kRefused, the status every argument
// check in this file returns except the empty-image case.
int refuse(const TQImage& input, std::string_view message) {
    SPDLOG_ERROR("{}", message);
    print_image(input.data(), "input");
    return kRefused;
}

// Both sides zero is an empty image; one side zero is no image a filter can work on either.
int refuse_empty(const TQImage& input, const char* empty_message) {
    if (input.width() == 0 && input.height() == 0) {
        SPDLOG_ERROR("{}", empty_message);
        return KOVA_ERR_IMAGE_EMPTY;
    }
    // Reached for a 0x5 image or any negative side.
    if (input.width() <= 0 || input.height() <= 0) return refuse(input, "input image width and height must be positive!");
    return 0;
}

// Kernel sides are checked before the output is touched: the device refuses anything else, and a
// huge side would first build a kernel of that many taps.
bool blur_kernel_side(int side) { return side > 0 && side % 2 == 1 && side < kMaxFilterWidth; }

// Orders must be below max(ksize, 2): ksize 1 allows orders 0 and 1, ksize 3 allows up to 2, ksize
// 7 up to 6; dx = dy = 0 is always refused.
bool sobel_kernel(int dx, int dy, int ksize) {
    const bool size_ok = ksize == 1 || ksize == 3 || ksize == 5 || ksize == 7;
    const int max_order = std::max(ksize, 2);
    return size_ok && dx >= 0 && dy >= 0 && dx + dy > 0 && dx < max_order && dy < max_order;
}

// The range test includes every format whose enum value lies between FORMAT_RGB_PLANAR and
// FORMAT_GRAY, not only those two.
bool blur_format(tq_image_format_ext f) {
    return f == FORMAT_YUV420P || f == FORMAT_YUV422P || f == FORMAT_YUV444P ||
           (f >= FORMAT_RGB_PLANAR && f <= FORMAT_GRAY);
}

bool rgb_planar(tq_image_format_ext f) { return f == FORMAT_RGB_PLANAR || f == FORMAT_BGR_PLANAR; }

// Created: reset to the output size (format and data type kept). New: the input's format and
// data type, allocated.
void prepare_filter_output(Handle& handle, const TQImage& input, TQImage& output, int w, int h) {
    // A created output keeps its own format and data type and only takes the new size; the filters
    // do not recheck them.
    if (output.is_created()) {
        output.reset(w, h);
        return;
    }
    output.create(handle, h, w, input.format(), input.dtype());
    output.allocate();
}

// A failing query counts as no memory, which sends gaussian_blur into its own allocation.
bool has_memory(const tq_image& image) {
    std::array<tq_mem_desc_t, TQ_IMAGE_MAX_PLANES> planes{};
    return tq_image_get_device_mem(image, planes.data()) == 0;
}

// The new-image forms of blur, Sobel and transposition throw without the status table.
TQImage filtered(int status, TQImage&& output, const char* log_format) {
    if (status != 0) {
        SPDLOG_ERROR("{}{}", log_format, status);
        throw KovaTQImageError("tqcv api fail");
    }
    return std::move(output);
}

}  // namespace

// Checks format, one-byte data, kernel sides and size, then makes the output the input's size
// before the device blur.
int Tqcv::gaussian_blur(TQImage& input, TQImage& output, int kw, int kh, float sigmaX, float sigmaY) {
    if (!blur_format(input.format())) return refuse(input, "input format not supported!");
    if (input.dtype() != DATA_TYPE_EXT_1N_BYTE) return refuse(input, "input data type not supported!");
    if (!blur_kernel_side(kw) || !blur_kernel_side(kh)) {
        return refuse(input, fmt::format("kernel {}x{} not supported: each side must be odd, from 1 to {}!", kw, kh,
                                         kMaxFilterWidth - 1));
    }
    // The width may be at most 2048 - kw: a 5-wide kernel allows up to 2043 columns, a 2047-wide
    // kernel just 1.
    if (input.width() <= 0 || input.width() > kMaxFilterWidth - kw) {
        return refuse(input, "input image width not supported!");
    }
    if (input.height() <= 0) return refuse(input, "input image height not supported!");
    prepare_filter_output(handle_, input, output, input.width(), input.height());
    // Only an output left without memory by the preparation gets a block of its own.
    if (!has_memory(output.data())) {
        // Allocates one contiguous block for the output image; a failure here returns kRefused
        // like the argument checks.
        if (int s = tq_image_alloc_contiguous_mem(1, &output.data(), 2); s != 0) {
            SPDLOG_ERROR("in tqcv_image_gaussian_blur: tq_image_alloc_dev_mem err={}", s);
            return kRefused;
        }
    }
    if (int s = tqcv_image_gaussian_blur(raw(), input.data(), output.data(), kw, kh, sigmaX, sigmaY); s != 0) {
        SPDLOG_ERROR("tqcv_image_gaussian_blur err={}", s);
        return kRefused;
    }
    return 0;
}

TQImage Tqcv::gaussian_blur(TQImage& input, int kw, int kh, float sigmaX, float sigmaY) {
    TQImage output;
    const int s = gaussian_blur(input, output, kw, kh, sigmaX, sigmaY);
    return filtered(s, std::move(output), "gaussian_blur err=");
}

int Tqcv::Sobel(TQImage& input, TQImage& output, int dx, int dy, int ksize, float scale, float delta) {
    // A 0x0 input returns KOVA_ERR_IMAGE_EMPTY, any other non-positive side kRefused.
    if (int s = refuse_empty(input, "Sobel:input data is empty!"); s != 0) return s;
    if (input.dtype() != DATA_TYPE_EXT_1N_BYTE) return refuse(input, "input data type not supported!");
    if (!sobel_kernel(dx, dy, ksize)) {
        return refuse(input, fmt::format("ksize {} with orders dx {}, dy {} not supported: ksize must be 1, 3, 5 "
                                         "or 7, the orders non-negative, not both 0 and each below max(ksize, 2)!",
                                         ksize, dx, dy));
    }
    // Strictly below 2048 - ksize: ksize 3 allows up to 2044 columns, ksize 7 up to 2040.
    if (input.width() >= kMaxFilterWidth - ksize) return refuse(input, "input data width must less than 2048-ksize!");
    // A new output takes the input's format and data type.
    prepare_filter_output(handle_, input, output, input.width(), input.height());
    if (int s = tqcv_image_sobel(raw(), input.data(), output.data(), dx, dy, ksize, scale, delta); s != 0) {
        SPDLOG_ERROR("tqcv_Sobel err={}", s);
        return kRefused;
    }
    return 0;
}

TQImage Tqcv::Sobel(TQImage& input, int dx, int dy, int ksize, float scale, float delta) {
    TQImage output;
    const int s = Sobel(input, output, dx, dy, ksize, scale, delta);
    return filtered(s, std::move(output), "tqcv_Sobel() err=");
}

int Tqcv::transpose(TQImage& input, TQImage& output) {
    if (int s = refuse_empty(input, "input image is empty!"); s != 0) return s;
    // Planar RGB, planar BGR and gray are the only accepted formats.
    if (input.format() != FORMAT_GRAY && !rgb_planar(input.format())) {
        return refuse(input,
                      "input format not supported, color_space of input only support RGB_PLANAR/BGR_PLANAR/GRAY!!");
    }
    // Of the data types, only DATA_TYPE_EXT_4N_BYTE_SIGNED is refused here; the others go on to
    // the device call.
    if (input.dtype() == DATA_TYPE_EXT_4N_BYTE_SIGNED) return refuse(input, "Input dtype Error!");
    // Width and height are swapped: a 640x480 input gives a 480x640 output.
    prepare_filter_output(handle_, input, output, input.height(), input.width());
    if (int s = tqcv_image_transpose(raw(), input.data(), output.data()); s != 0) {
        SPDLOG_ERROR("tqcv_transpose err={}", s);
        return kRefused;
    }
    return 0;
}

TQImage Tqcv::transpose(TQImage& input) {
    TQImage output;
    const int s = transpose(input, output);
    return filtered(s, std::move(output), "tqcv_transpose err=");
}

namespace {

// Why the weighted sum refuses its images, or nullptr. Planar RGB/BGR inputs are summed as they
// are, any other format through BGR planar copies: the output is in the inputs' format or BGR planar.
const char* add_weighted_refusal(const TQImage& input1, const TQImage& input2, const TQImage& output) {
    // Both inputs must be created; the output may still be uncreated.
    if (!input1.is_created()) return "input1 must be created before!";
    if (!input2.is_created()) return "input2 must be created before!";
    if (input1.dtype() != DATA_TYPE_EXT_1N_BYTE || input2.dtype() != DATA_TYPE_EXT_1N_BYTE) {
        return "Input Dtype must be DATA_TYPE_EXT_1N_BYTE!";
    }
    if (input2.width() != input1.width() || input2.height() != input1.height() || input2.format() != input1.format()) {
        return "The width, height and format of input2 must be consistent with that of input1!";
    }
    // An uncreated output is created later by image_add_weighted, so only the inputs are checked
    // here.
    if (!output.is_created()) return nullptr;
    if (output.width() != input1.width() || output.height() != input1.height()) {
        return "The width, height of output must be consistent with that of input1!";
    }
    const bool planar = rgb_planar(input1.format());
    // Any output that is not planar RGB or BGR is refused first; the two checks after it pick
    // which planar format fits.
    if (!rgb_planar(output.format())) return "The output format must be FORMAT_BGR_PLANAR!";
    // For example BGR_PLANAR inputs need a BGR_PLANAR output, while YUV420P inputs need BGR_PLANAR
    // whatever the output's own planar choice.
    if (planar && output.format() != input1.format()) return "The output format must same as input1.format!";
    if (!planar && output.format() != FORMAT_BGR_PLANAR) return "The output format must be FORMAT_BGR_PLANAR!";
    return nullptr;
}

}  // namespace

// Computes alpha * input1 + beta * input2 + gamma on the device into output, after
// add_weighted_refusal accepts all three images.
int Tqcv::image_add_weighted(TQImage& input1, float alpha, TQImage& input2, float beta, float gamma,
                             TQImage& output) {
    if (const char* refusal = add_weighted_refusal(input1, input2, output)) {
        SPDLOG_ERROR("{}", refusal);
        return kRefused;
    }
    const bool planar = rgb_planar(input1.format());
    const tq_image_format_ext out_format = planar ? input1.format() : FORMAT_BGR_PLANAR;
    if (!output.is_created()) {
        // Only the first stride is set, rounded for one-byte data of the input width; the other
        // entries stay zero.
        std::array<int, TQ_IMAGE_MAX_PLANES> strides{tqcv_support::rounded_stride(DATA_TYPE_EXT_1N_BYTE, input1.width())};
        output.create(handle_, input1.height(), input1.width(), out_format, input1.dtype(), strides.data());
    }
    int s = 0;
    if (planar) {
        s = tqcv_image_add_weighted(raw(), input1.data(), alpha, input2.data(), beta, gamma, output.data());
    } else {
        // convert_format may throw; the two BGR planar copies exist only inside this block and are
        // released when it ends.
        try {
            TQImage a = convert_format(input1, FORMAT_BGR_PLANAR);
            TQImage b = convert_format(input2, FORMAT_BGR_PLANAR);
            s = tqcv_image_add_weighted(raw(), a.data(), alpha, b.data(), beta, gamma, output.data());
        } catch (const std::exception& e) {
            SPDLOG_ERROR("image_add_weighted: conversion to FORMAT_BGR_PLANAR failed: {}", e.what());
            // A conversion failure and a device failure both return KOVA_ERR_IMAGE_TQCV, unlike
            // the kRefused of the checks.
            return KOVA_ERR_IMAGE_TQCV;
        }
    }
    if (s != 0) {
        SPDLOG_ERROR("tqcv_image_add_weighted err={}", s);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

TQImage Tqcv::image_add_weighted(TQImage& input1, float alpha, TQImage& input2, float beta, float gamma) {
    TQImage output;
    const int status = image_add_weighted(input1, alpha, input2, beta, gamma, output);
    // A kRefused status only comes from add_weighted_refusal, and it is returned before the output
    // is created, so calling it again on the same images recovers the same message.
    const char* refusal = status == kRefused ? add_weighted_refusal(input1, input2, output) : nullptr;
    KOVA_TQCV_THROW_BECAUSE(status, "image_add_weighted", refusal ? refusal : "");
    return output;
}

}  // namespace kova
