// Drawing in place: rectangles, text, lines and points on every plane of an 8-bit image, the colour
// given as RGB and painted as each plane's value of it.

#include <opencv2/imgproc.hpp>

#include "operation.h"
#include "paint.h"
#include "tq/emu_internal.h"

using namespace tqcv_emu;

namespace tqcv_emu {

// Resolves the image to a Surface and builds its paint planes with the colour. An image for which
// paint_planes yields no plane is reported as TQ_ERR_NOT_SUPPORTED, so callers paint only when at
// least one plane exists.
tq_status_t planes_of(tq_handle_t handle, const tq_image& image, uchar r, uchar g, uchar b,
                      std::vector<PaintPlane>* planes) {
    Surface s;
    if (tq_status_t status = surface(handle, image, &s); status != TQ_SUCCESS) return status;
    *planes = paint_planes(s, r, g, b);
    return planes->empty() ? TQ_ERR_NOT_SUPPORTED : TQ_SUCCESS;
}

}  // namespace tqcv_emu

namespace {

// Rectangles of non-negative size inside the image (an empty one draws nothing).
bool rects_inside(const tq_image& image, int count, const tqcv_rect* rects) {
    if (count < 1 || rects == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        const tqcv_rect& r = rects[i];
        // The sums are widened to 64 bits so a start near INT_MAX plus a width cannot wrap and
        // pass. The far edge may equal the image size: start_x 10 with crop_w 5 fits a width of
        // 15.
        if (r.crop_w < 0 || r.crop_h < 0 || r.start_x < 0 || r.start_y < 0 ||
            static_cast<long long>(r.start_x) + r.crop_w > image.width ||
            static_cast<long long>(r.start_y) + r.crop_h > image.height) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

tq_status_t tqcv_image_draw_rectangle(tq_handle_t handle, tq_image image, int rect_num, tqcv_rect* rects,
                                      int line_width, unsigned char r, unsigned char g, unsigned char b) {
    TQCV_INJECTION_POINT();
    // Every rectangle is checked before anything is painted, so one bad rectangle leaves the image
    // untouched.
    if (created(image) == nullptr || line_width < 1 || !rects_inside(image, rect_num, rects)) return TQ_ERR_PARAM;
    std::vector<PaintPlane> planes;
    if (tq_status_t s = planes_of(handle, image, r, g, b, &planes); s != TQ_SUCCESS) return s;
    for (int i = 0; i < rect_num; ++i) {
        const cv::Rect rect = to_rect(rects[i]);
        // A zero-sized rectangle passes validation but has nothing to draw.
        if (rect.empty()) continue;
        for (PaintPlane& p : planes) {
            const cv::Rect on = p.on_plane(rect);
            // cv::rectangle takes inclusive corners, so the bottom-right is pulled in by one. A
            // plane rectangle at (10,10) of size 5x5 is outlined from (10,10) to (14,14).
            cv::rectangle(p.mat, on.tl(), on.br() - cv::Point(1, 1), p.colour, p.scaled(line_width));
        }
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_fill_rectangle(tq_handle_t handle, tq_image image, int rect_num, tqcv_rect* rects,
                                      unsigned char r, unsigned char g, unsigned char b) {
    TQCV_INJECTION_POINT();
    if (created(image) == nullptr || !rects_inside(image, rect_num, rects)) return TQ_ERR_PARAM;
    std::vector<PaintPlane> planes;
    if (tq_status_t s = planes_of(handle, image, r, g, b, &planes); s != TQ_SUCCESS) return s;
    for (int i = 0; i < rect_num; ++i) {
        const cv::Rect rect = to_rect(rects[i]);
        if (rect.empty()) continue;
        // Each plane gets its own mapped rectangle and its own value of the colour, set in place
        // through a view of that plane.
        for (PaintPlane& p : planes) p.mat(p.on_plane(rect)).setTo(p.colour);
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_put_text(tq_handle_t handle, tq_image image, const char* text, tqcv_point org,
                                tqcv_color color, int thickness, float font_scale) {
    TQCV_INJECTION_POINT();
    // Written as !(font_scale > 0) so that a NaN scale is refused along with zero and negatives.
    // The text position is not checked, and cv::putText clips whatever falls outside the plane.
    if (created(image) == nullptr || text == nullptr || !(font_scale > 0)) return TQ_ERR_PARAM;
    std::vector<PaintPlane> planes;
    if (tq_status_t s = planes_of(handle, image, color.r, color.g, color.b, &planes); s != TQ_SUCCESS) return s;
    for (PaintPlane& p : planes) {
        const double scale = font_scale / std::max(p.sx, p.sy);
        // A thickness below 1 is raised to 1 before it is mapped to the plane.
        cv::putText(p.mat, text, p.on_plane(cv::Point(org.x, org.y)), cv::FONT_HERSHEY_SIMPLEX, scale, p.colour,
                    p.scaled(std::max(thickness, 1)));
    }
    return TQ_SUCCESS;
}

tq_status_t tqcv_image_draw_lines(tq_handle_t handle, tq_image image, const tqcv_point* start, const tqcv_point* end,
                                  int line_num, tqcv_color color, int thickness) {
    TQCV_INJECTION_POINT();
    if (created(image) == nullptr || start == nullptr || end == nullptr || line_num < 0 || thickness < 1) {
        return TQ_ERR_PARAM;
    }
    for (int i = 0; i < line_num; ++i) {
        // All endpoints are checked before the first line is drawn, so a refused call paints
        // nothing. With line_num 0, no point is read.
        if (!point_inside(image, start[i]) || !point_inside(image, end[i])) return TQ_ERR_PARAM;
    }
    std::vector<PaintPlane> planes;
    if (tq_status_t s = planes_of(handle, image, color.r, color.g, color.b, &planes); s != TQ_SUCCESS) return s;
    for (int i = 0; i < line_num; ++i) {
        for (PaintPlane& p : planes) {
            cv::line(p.mat, p.on_plane(cv::Point(start[i].x, start[i].y)), p.on_plane(cv::Point(end[i].x, end[i].y)),
                     p.colour, p.scaled(thickness));
        }
    }
    return TQ_SUCCESS;
}

}  // extern "C"
