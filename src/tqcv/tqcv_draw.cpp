// Rectangles, text and points drawn in place.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_draw_support.h"
#include "kova/status.h"

namespace kova {

using namespace tqcv_draw;

namespace {

// This selects between the outline and the fill library call in draw_rect.
enum class Fill { kOutline, kFill };

// The clamped rectangle; false when nothing of it lies inside the image.
bool clamp_rect(const tq_image& image, int x0, int y0, int w, int h, bool inclusive, tqcv_rect& out) {
    const int W = image.width;
    const int H = image.height;
    const long long x_end = static_cast<long long>(x0) + w;
    const long long y_end = static_cast<long long>(y0) + h;
    // A rect with no size, or one lying entirely left, right, above or below the image, draws
    // nothing.
    if (w <= 0 || h <= 0 || x0 >= W || y0 >= H || x_end <= 0 || y_end <= 0) return false;
    // The start and the exclusive end are both clamped into [0, W-1] or [0, H-1]; inclusive adds
    // one pixel to each size. With W = 100, x0 = 90, w = 20: the end 110 clamps to 99, giving
    // width 9 (10 when inclusive). With x0 = -5, w = 10: the start is 0 and the width is 5.
    const int cx0 = std::clamp(x0, 0, W - 1);
    const int cy0 = std::clamp(y0, 0, H - 1);
    const int cx1 = static_cast<int>(std::clamp<long long>(x_end, 0, W - 1));
    const int cy1 = static_cast<int>(std::clamp<long long>(y_end, 0, H - 1));
    const int extra = inclusive ? 1 : 0;
    out = tqcv_rect{cx0, cy0, cx1 - cx0 + extra, cy1 - cy0 + extra};
    // When not inclusive, a rect starting on the last column or row, for example x0 = W-1, clamps
    // to zero width and is skipped.
    return out.crop_w > 0 && out.crop_h > 0;
}

// The library's status of drawing one rectangle, 0 when nothing of it is inside.
int draw_rect(tq_handle_t handle, const tq_image& image, int x0, int y0, int w, int h, const Colour& color,
              int thickness, Fill fill, bool inclusive) {
    tqcv_rect rect{};
    if (!clamp_rect(image, x0, y0, w, h, inclusive, rect)) return 0;
    // The colour's three components are passed to the library in reverse order.
    const tqcv_color c = reversed(color);
    if (fill == Fill::kFill) {
        const int ret = tqcv_image_fill_rectangle(handle, image, 1, &rect, c.r, c.g, c.b);
        if (ret) SPDLOG_ERROR("tqcv_image_fill_rectangle() err={}", ret);
        return ret;
    }
    const int ret = tqcv_image_draw_rectangle(handle, image, 1, &rect, thickness, c.r, c.g, c.b);
    if (ret) SPDLOG_ERROR("tqcv_image_draw_rectangle() err={}", ret);
    return ret;
}

}  // namespace

int Tqcv::rectangle(const TQImage& image, int x0, int y0, int w, int h, const Colour& color, int thickness) {
    // The TQImage overloads map any library failure to KOVA_ERR_IMAGE_TQCV. The tq_image
    // overloads, through the underscore versions, return the raw library status.
    return draw_rect(raw(), image.data(), x0, y0, w, h, color, thickness, Fill::kOutline, false) ? KOVA_ERR_IMAGE_TQCV
                                                                                                 : 0;
}

int Tqcv::rectangle(const tq_image& image, int x0, int y0, int w, int h, const Colour& color, int thickness) {
    return rectangle_(image, x0, y0, w, h, color, thickness);
}

int Tqcv::rectangle_(const tq_image& image, int x0, int y0, int w, int h, const Colour& color, int thickness) {
    return draw_rect(raw(), image, x0, y0, w, h, color, thickness, Fill::kOutline, false);
}

int Tqcv::fillRectangle(const TQImage& image, int x0, int y0, int w, int h, const Colour& color) {
    // The TQImage fill clamps inclusively but the tq_image fill does not. The same arguments can
    // therefore fill one more column and row here.
    return draw_rect(raw(), image.data(), x0, y0, w, h, color, 0, Fill::kFill, true) ? KOVA_ERR_IMAGE_TQCV : 0;
}

int Tqcv::fillRectangle(const tq_image& image, int x0, int y0, int w, int h, const Colour& color) {
    return fillRectangle_(image, x0, y0, w, h, color);
}

int Tqcv::fillRectangle_(const tq_image& image, int x0, int y0, int w, int h, const Colour& color) {
    return draw_rect(raw(), image, x0, y0, w, h, color, 0, Fill::kFill, false);
}

int Tqcv::putText(const TQImage& image, const std::string& text, int x, int y, const Colour& color, float fontScale,
                  int thickness) {
    return putText_(image.data(), text, x, y, color, fontScale, thickness);
}

int Tqcv::putText(const tq_image& image, const std::string& text, int x, int y, const Colour& color, float fontScale,
                  int thickness) {
    return putText_(image, text, x, y, color, fontScale, thickness);
}

int Tqcv::putText_(const tq_image& image, const std::string& text, int x, int y, const Colour& color,
                   float fontScale, int thickness) {
    // The format is checked only when thickness is positive; with zero or negative thickness, any
    // format reaches the library.
    if (thickness > 0 && !line_format(image.image_format)) {
        SPDLOG_ERROR(
            "input TQImage's pixel format is not supported!\nSupport pixel formats for putText: FORMAT_GRAY, "
            "FORMAT_YUV420P, FORMAT_YUV422P, FORMAT_YUV444P, FORMAT_NV12, FORMAT_NV21, FORMAT_NV16, FORMAT_NV61");
        print_image(image, "input");
        return KOVA_ERR_IMAGE_UNSUPPORTED;
    }
    if (int ret = tqcv_image_put_text(raw(), image, text.c_str(), tqcv_point{x, y}, reversed(color), thickness,
                                      fontScale)) {
        print_image(image, "input");
        SPDLOG_ERROR("tqcv_image_put_text() err={}", ret);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

int Tqcv::drawPoint(const TQImage& image, PixelPoint center, ByteColour color, int radius) {
    return drawPoint_(image.data(), center, color, radius);
}

int Tqcv::drawPoint(const tq_image& image, PixelPoint center, ByteColour color, int radius) {
    return drawPoint_(image, center, color, radius);
}

int Tqcv::drawPoint_(const tq_image& image, PixelPoint center, ByteColour color, int radius) {
    const auto [x, y] = center;
    const int W = image.width;
    const int H = image.height;
    // A point outside the image returns 4 without drawing. The fallback path returns 2 for an
    // unsupported format, and library failures return their status.
    if (!inside(image, tqcv_point{x, y})) {
        SPDLOG_ERROR("drawPoint failed, point is outside, center({},{}) vs. image width:{}, image height:{}", x, y, W,
                     H);
        return 4;
    }
    const tqcv_color c = reversed(color);
    // When the library provides tqcv_image_draw_point, one point of size 2*radius+1 is drawn;
    // radius 3 gives 7.
    if (tqcv_image_draw_point != nullptr) {
        tqcv_point point{x, y};
        if (int ret = tqcv_image_draw_point(raw(), image, 1, &point, 2 * radius + 1, c.r, c.g, c.b)) {
            print_image(image, "input");
            SPDLOG_ERROR("tqcv_image_draw_point() err={}", ret);
            return ret;
        }
        return 0;
    }
    spdlog::info(
        "tqcv_image_draw_point is not available, please update your SDK. Otherwise, tqcv_image_draw_lines will be "
        "used instead.");
    if (!line_format(image.image_format)) {
        SPDLOG_ERROR("input format not supported!");
        print_image(image, "input");
        return 2;
    }
    // The fallback draws a cross of two segments through the centre, clamped to the image, with
    // thickness radius/2+1. Radius 4 at (2, 10) in a 100x100 image gives (0,10)-(6,10) and
    // (2,6)-(2,14), both of thickness 3.
    const tqcv_point starts[2] = {{std::max(x - radius, 0), y}, {x, std::max(y - radius, 0)}};
    const tqcv_point ends[2] = {{std::min(x + radius, W - 1), y}, {x, std::min(y + radius, H - 1)}};
    if (int ret = tqcv_image_draw_lines(raw(), image, starts, ends, 2, c, radius / 2 + 1)) {
        print_image(image, "input");
        SPDLOG_ERROR("tqcv_image_draw_lines() err={}", ret);
        return ret;
    }
    return 0;
}

}  // namespace kova
