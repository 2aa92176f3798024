// Testing and changing the row strides of a device image.
#include <array>

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/image_strides.h"
#include "image/scoped_image.h"
#include "image/tqimage_cc.h"

namespace kova {

namespace {

// Zero-initialised so that any plane entries tq_image_get_stride leaves unwritten read as 0 rather
// than garbage.
std::array<int, kMaxPlanes> read_strides(const tq_image& img) {
    std::array<int, kMaxPlanes> strides{};
    tq_image_get_stride(img, strides.data());
    return strides;
}

}  // namespace

// Returns one of three values that align and unalign branch on: -1 when the descriptor was never
// created, 1 when strides_are_aligned accepts the current strides, and 0 otherwise.
int TQImage::TQImage_CC::check_align() const {
    if (!descriptor_created(img)) {
        SPDLOG_ERROR("tq_image is not created,can't align!");
        return -1;
    }
    return strides_are_aligned(img.image_format, read_strides(img).data()) ? 1 : 0;
}

// Uses the same three results as check_align, judging contiguity from format, element type, width
// and the current strides.
int TQImage::TQImage_CC::check_contiguous_memory() const {
    if (!descriptor_created(img)) {
        SPDLOG_ERROR("tq_image is not created!");
        return -1;
    }
    return strides_are_contiguous(img.image_format, img.data_type, img.width, read_strides(img).data()) ? 1 : 0;
}

// The old image is destroyed before the replacement is taken out of its ScopedImage, and
// need_to_free marks the new one as this object's to free.
void TQImage::TQImage_CC::take_owned(ScopedImage& replacement) {
    destroy();
    img = replacement.release();
    need_to_free = true;
}

// Returns 0 at once when the image is already aligned. Otherwise it builds, allocates and fills
// the aligned copy before anything is swapped in, so on any failure img is untouched and the
// ScopedImage frees the partial copy.
int TQImage::TQImage_CC::align() {
    const int r = check_align();
    if (r == -1) return -1;
    if (r == 1) return 0;
    PlaneStrides strides{};
    aligned_strides(img.image_format, img.data_type, img.width, strides);
    tq_handle_t raw = tq_image_get_handle(&img);
    if (!raw) {
        SPDLOG_INFO("TQImage is empty, Not in any device!");
        return -1;
    }
    ScopedImage aligned;
    if (int ret = aligned.create(raw, img.height, img.width, img.image_format, img.data_type, strides.data())) {
        SPDLOG_ERROR("tq_image_create err={}", ret);
        return ret;
    }
    if (int ret = aligned.allocate(kImageHeapMask)) {
        SPDLOG_ERROR("align failed, tq_image_alloc_contiguous_mem_heap_mask() ret {}", ret);
        return ret;
    }
    // The copy reads from img, so it must finish before take_owned destroys the old image.
    if (int ret = tqcv_width_align(raw, img, aligned.get())) {
        SPDLOG_ERROR("align failed, tqcv_width_align() ret {}", ret);
        return ret;
    }
    take_owned(aligned);
    return 0;
}

// Fills `out` with a compact-stride copy and leaves img as it is. The const_cast is there because
// tq_image_get_handle takes a non-const pointer.
int TQImage::TQImage_CC::unalign(ScopedImage& out) const {
    PlaneStrides strides = compact_strides(img.image_format, img.data_type, img.width);
    tq_handle_t raw = tq_image_get_handle(const_cast<tq_image*>(&img));
    if (!raw) {
        SPDLOG_INFO("TQImage is empty, not in any device!");
        return -1;
    }
    if (int ret = out.create(raw, img.height, img.width, img.image_format, img.data_type, strides.data())) {
        SPDLOG_ERROR("tq_image_create err={}", ret);
        return ret;
    }
    if (int ret = out.allocate(kImageHeapMask)) {
        SPDLOG_ERROR("tq_image_alloc_contiguous_mem_heap_mask err={}", ret);
        return ret;
    }
    if (int ret = tqcv_width_align(raw, img, out.get())) {
        SPDLOG_ERROR("tqcv_width_align err={}", ret);
        return ret;
    }
    return 0;
}

int TQImage::TQImage_CC::unalign() {
    const int r = check_align();
    // Passes through -1 for an uncreated image and 0 for one that is not aligned, where there is
    // nothing to undo.
    if (r != 1) return r;
    ScopedImage compact;
    if (int ret = unalign(compact)) {
        SPDLOG_ERROR("tqimg unalign err={}", ret);
        return ret;
    }
    take_owned(compact);
    return 0;
}

}  // namespace kova
