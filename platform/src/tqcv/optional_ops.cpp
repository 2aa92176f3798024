// The optional functions of the vision library (callers test them for presence): point drawing and
// overlays. The library's minimal variant is built without this file.

#include "operation.h"
#include "paint.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace {

// Overlays wider or taller than this are refused.
constexpr int kMaxOverlaySide = 850;

}  // namespace

extern "C" {

// Every point is checked before any painting, so one point outside the image leaves it untouched.
// Each point paints a length-sided square around it, clipped to the image and mapped onto each
// plane's grid.
tq_status_t tqcv_image_draw_point(tq_handle_t handle, tq_image image, int point_num, tqcv_point* points, int length,
                                  unsigned char r, unsigned char g, unsigned char b) {
    TQCV_INJECTION_POINT();
    if (created(image) == nullptr || points == nullptr || point_num < 1 || length < 1) return TQ_ERR_PARAM;
    for (int i = 0; i < point_num; ++i) {
        if (!point_inside(image, points[i])) return TQ_ERR_PARAM;
    }
    std::vector<PaintPlane> planes;
    // Fails, for example with TQ_ERR_NOT_SUPPORTED, when the format cannot be painted.
    if (tq_status_t s = planes_of(handle, image, r, g, b, &planes); s != TQ_SUCCESS) return s;
    const cv::Rect bounds(0, 0, image.width, image.height);
    for (int i = 0; i < point_num; ++i) {
        // Length 5 at (1, 1): Rect(-1, -1, 5, 5) clipped to (0, 0, 4, 4); on a chroma plane with
        // sx = sy = 2 that becomes (0, 0, 2, 2).
        const cv::Rect square = cv::Rect(points[i].x - length / 2, points[i].y - length / 2, length, length) & bounds;
        for (PaintPlane& p : planes) p.mat(p.on_plane(square)).setTo(p.colour);
    }
    return TQ_SUCCESS;
}

// The base must be packed 8-bit RGB. Each overlay is packed 8-bit ABGR of exactly its rectangle's
// size, and every rectangle lies inside the base. All of this is checked before any blending.
tq_status_t tqcv_image_overlay(tq_handle_t handle, tq_image image, int overlay_num, tqcv_rect* rects,
                               tq_image* overlay_images) {
    TQCV_INJECTION_POINT();
    if (created(image) == nullptr || overlay_num < 1 || rects == nullptr || overlay_images == nullptr) {
        return TQ_ERR_PARAM;
    }
    if (image.image_format != FORMAT_RGB_PACKED || image.data_type != DATA_TYPE_EXT_1N_BYTE) return TQ_ERR_PARAM;
    for (int i = 0; i < overlay_num; ++i) {
        const tq_image& o = overlay_images[i];
        if (created(o) == nullptr || o.image_format != FORMAT_ABGR_PACKED || o.data_type != DATA_TYPE_EXT_1N_BYTE ||
            o.width > kMaxOverlaySide || o.height > kMaxOverlaySide || !inside(to_rect(rects[i]), image.width, image.height) ||
            rects[i].crop_w != o.width || rects[i].crop_h != o.height) {
            return TQ_ERR_PARAM;
        }
    }
    Surface base;
    if (tq_status_t s = surface(handle, image, &base); s != TQ_SUCCESS) return s;
    const cv::Mat rgb = base.mat(0, base.height, base.width, 3);
    for (int i = 0; i < overlay_num; ++i) {
        Surface over;
        // A failure here leaves earlier overlays already blended into the base.
        if (tq_status_t s = surface(handle, overlay_images[i], &over); s != TQ_SUCCESS) return s;
        const cv::Mat abgr = over.mat(0, over.height, over.width, 4);
        cv::Mat region = rgb(to_rect(rects[i]));
        for (int y = 0; y < region.rows; ++y) {
            const uchar* o = abgr.ptr<uchar>(y);
            uchar* d = region.ptr<uchar>(y);
            for (int x = 0; x < region.cols; ++x, o += 4, d += 3) {
                const int a = o[0];
                for (int c = 0; c < 3; ++c) {  // R, G, B of the base from bytes 3, 2, 1 of the overlay
                    // Rounded alpha blend: a = 255 gives the overlay byte and a = 0 the base. With
                    // a = 128, overlay 255 and base 0: (32640 + 127) / 255 = 128.
                    d[c] = static_cast<uchar>((o[3 - c] * a + d[c] * (255 - a) + 127) / 255);
                }
            }
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
