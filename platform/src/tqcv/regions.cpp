// Region operations in place: mosaic, repeated watermark bitmaps and blended overlays.

#include <opencv2/imgproc.hpp>

#include "operation.h"
#include "paint.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// The cell edge is in full-resolution pixels. Subsampled planes use proportionally smaller cells.
constexpr int kMosaicCell = 8;

// The rectangle grown to whole cells, within the image.
cv::Rect expanded(const cv::Rect& r, const tq_image& image) {
    // The start rounds down and the end rounds up to multiples of 8, then the result is clipped to
    // the image. For example, x=10 and width=5 give x0=8 and x1=16, a width of 8.
    const int x0 = r.x / kMosaicCell * kMosaicCell, y0 = r.y / kMosaicCell * kMosaicCell;
    const int x1 = (r.x + r.width + kMosaicCell - 1) / kMosaicCell * kMosaicCell;
    const int y1 = (r.y + r.height + kMosaicCell - 1) / kMosaicCell * kMosaicCell;
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, image.width, image.height);
}

// Each cell of the region replaced by its mean.
void pixelate(cv::Mat region, int cell) {
    // The cell count rounds up, so a partial edge cell gets its own value: 20 columns with cell 8
    // give 3. The INTER_AREA shrink averages the pixels behind each small pixel. The INTER_NEAREST
    // enlargement writes each value back over its block inside the region view.
    const cv::Size cells((region.cols + cell - 1) / cell, (region.rows + cell - 1) / cell);
    cv::Mat small;
    cv::resize(region, small, cells, 0, 0, cv::INTER_AREA);
    cv::resize(small, region, region.size(), 0, 0, cv::INTER_NEAREST);
}

// The set pixels of a watermark bitmap as a w x h mask of 0 and 255.
bool bitmap_mask(const uchar* bits, size_t size, int type, int pitch, int w, int h, cv::Mat* mask) {
    // Type 0 uses one byte per pixel; type 1 packs one bit per pixel, most significant bit first.
    // For example, w=20 in type 1 needs at least 3 bytes a row. The pitch-times-height check keeps
    // every row read within `size`.
    const long long row_bytes = type == 0 ? w : (w + 7) / 8;
    if ((type != 0 && type != 1) || pitch < row_bytes || static_cast<long long>(pitch) * h > static_cast<long long>(size)) {
        return false;
    }
    mask->create(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        const uchar* row = bits + static_cast<long long>(y) * pitch;
        uchar* out = mask->ptr<uchar>(y);
        for (int x = 0; x < w; ++x) {
            const bool set = type == 0 ? row[x] != 0 : ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
            out[x] = set ? 255 : 0;
        }
    }
    return true;
}

}  // namespace

extern "C" {

tq_status_t tqcv_image_mosaic(tq_handle_t handle, int mosaic_num, tq_image image, tqcv_rect* rects, int is_expand) {
    TQCV_INJECTION_POINT();
    // Every rectangle is checked before any plane is touched, so one bad rectangle leaves the
    // image unchanged.
    if (created(image) == nullptr || mosaic_num < 1 || rects == nullptr) return TQ_ERR_PARAM;
    for (int i = 0; i < mosaic_num; ++i) {
        if (!inside(to_rect(rects[i]), image.width, image.height)) return TQ_ERR_PARAM;
    }
    std::vector<PaintPlane> planes;
    // The colour is zero because mosaic only rewrites existing pixels.
    if (tq_status_t s = planes_of(handle, image, 0, 0, 0, &planes); s != TQ_SUCCESS) return s;
    for (int i = 0; i < mosaic_num; ++i) {
        const cv::Rect rect = is_expand != 0 ? expanded(to_rect(rects[i]), image) : to_rect(rects[i]);
        // On a plane subsampled by 2 the cell is 8 / 2 = 4, and never below 1. Luma and chroma
        // blocks therefore cover the same picture area.
        for (PaintPlane& p : planes) pixelate(p.mat(p.on_plane(rect)), std::max(1, kMosaicCell / std::max(p.sx, p.sy)));
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_watermark_repeat_superpose(tq_handle_t handle, tq_image image, tq_mem_desc_t bitmap_mem,
                                                  int bitmap_num, int bitmap_type, int pitch, tqcv_rect* rects,
                                                  tqcv_color color) {
    TQCV_INJECTION_POINT();
    if (created(image) == nullptr || bitmap_num < 1 || rects == nullptr) return TQ_ERR_PARAM;
    // One mask is built from a single bitmap and stamped at every rectangle, so all rectangles
    // must match the first one's size.
    const int w = rects[0].crop_w, h = rects[0].crop_h;
    for (int i = 0; i < bitmap_num; ++i) {
        if (!inside(to_rect(rects[i]), image.width, image.height) || rects[i].crop_w != w || rects[i].crop_h != h) return TQ_ERR_PARAM;
    }
    void* bits = nullptr;
    if (tq_status_t s = tqemu_resolve_mem(handle, bitmap_mem, &bits); s != TQ_SUCCESS) return s;
    cv::Mat mask;
    if (!bitmap_mask(static_cast<const uchar*>(bits), bitmap_mem.size, bitmap_type, pitch, w, h, &mask)) {
        return TQ_ERR_PARAM;
    }
    std::vector<PaintPlane> planes;
    if (tq_status_t s = planes_of(handle, image, color.r, color.g, color.b, &planes); s != TQ_SUCCESS) return s;
    for (PaintPlane& p : planes) {
        cv::Mat plane_mask = mask;
        // On subsampled planes the mask is shrunk with nearest-neighbour sampling to the first
        // rectangle's footprint there.
        if (p.sx != 1 || p.sy != 1) {
            const cv::Rect on = p.on_plane(cv::Rect(rects[0].start_x, rects[0].start_y, w, h));
            cv::resize(mask, plane_mask, on.size(), 0, 0, cv::INTER_NEAREST);
        }
        for (int i = 0; i < bitmap_num; ++i) {
            cv::Mat region = p.mat(p.on_plane(to_rect(rects[i])));
            // fit takes the smaller of region and mask in each direction, so setTo stays inside
            // both when a rectangle's footprint differs from the first one's.
            const cv::Rect fit(0, 0, std::min(region.cols, plane_mask.cols), std::min(region.rows, plane_mask.rows));
            // Only mask pixels of 255 take the plane's colour; the other pixels keep their values.
            region(fit).setTo(p.colour, plane_mask(fit));
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
