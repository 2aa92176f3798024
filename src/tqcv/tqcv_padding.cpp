// Crop and resize on the tensor unit, placed into a padded output by a copy.
#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/scoped_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

// Crops the given rectangle, scales it to padding_in.w by padding_in.h, and copies that into a
// resize_w by resize_h output at (stx, sty). The caller owns the returned descriptor.
tq_image Tqcv::crop_and_resize_padding(tq_image input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                       int resize_w, int resize_h, PaddingAtrr& padding_in,
                                       tqcv_resize_algorithm resize_alg) {
    // RGB planar input keeps its format; every other input gets a BGR planar output.
    const tq_image_format_ext format =
        input.image_format == FORMAT_RGB_PLANAR ? FORMAT_RGB_PLANAR : FORMAT_BGR_PLANAR;
    // The scaled picture gets its memory from the resize; both descriptors release theirs when destroyed.
    ScopedImage output;
    // Both descriptors are locals, so a throw at any step below releases each of them.
    ScopedImage scaled;
    // Creation and allocation share `ret`, so a creation failure skips the allocation, and either
    // failure is logged as tq_image_create.
    int ret = output.create(raw(), resize_h, resize_w, format, DATA_TYPE_EXT_1N_BYTE, nullptr);
    // Memory owned by the descriptor: the copy below writes into it, destroying the image frees it.
    if (ret == 0) ret = tq_image_alloc_dev_mem_heap_mask(output.get(), kImageHeapMask);
    if (ret) {
        SPDLOG_ERROR("tq_image_create err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    // The scaled picture takes its size from the padding attributes; resize_w and resize_h size
    // only the output.
    const int window_w = static_cast<int>(padding_in.w);
    const int window_h = static_cast<int>(padding_in.h);
    if (int ret = scaled.create(raw(), window_h, window_w, format, DATA_TYPE_EXT_1N_BYTE, nullptr)) {
        SPDLOG_ERROR("tq_image_create err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    SPDLOG_DEBUG("crop_and_resize_padding attr_rt {} {} {} {} {} {}", crop_x0, crop_y0, crop_w, crop_h, window_w,
                 window_h);
    SPDLOG_DEBUG("crop_and_resize_padding resize_alg {}", static_cast<int>(resize_alg));
    tqcv_resize_region region{crop_x0, crop_y0, crop_w, crop_h, window_w, window_h};
    tqcv_resize_request request = tqcv_support::resize_request(region, resize_alg);
    // The crop region of the input is resized into the whole scaled image.
    if (int ret = tqcv_image_resize(raw(), 1, &request, &input, &scaled.get())) {
        SPDLOG_ERROR("tqcv_image_resize err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    // Places the scaled picture at (stx, sty) inside the output, with r, g and b taken from the
    // padding attributes.
    tqcv_copy_request copy{static_cast<int>(padding_in.stx), static_cast<int>(padding_in.sty), padding_in.r,
                           padding_in.g, padding_in.b, 1};
    if (int ret = tqcv_image_copy_to(raw(), copy, scaled.get(), output.get())) {
        SPDLOG_ERROR("tqcv_image_copy_to err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    // release hands the output to the caller so its destructor no longer frees it; scaled is still
    // freed when the function returns.
    return output.release();
}

// Runs the descriptor form on the input's data and stores the returned descriptor in a TQImage;
// failures arrive as exceptions from that form.
TQImage Tqcv::crop_and_resize_padding(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                                      int resize_h, PaddingAtrr& padding_in, tqcv_resize_algorithm resize_alg) {
    SPDLOG_DEBUG("crop_and_resize_padding resize_alg {}", static_cast<int>(resize_alg));
    TQImage output;
    output = crop_and_resize_padding(input.data(), crop_x0, crop_y0, crop_w, crop_h, resize_w, resize_h, padding_in,
                                     resize_alg);
    return output;
}

}  // namespace kova
