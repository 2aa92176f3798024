// Line segments and polylines drawn in place.
#include <vector>

#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_draw_support.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using namespace tqcv_draw;

namespace {

using tqcv_support::kRefused;

// The first point of the segments (start, then end) outside the image, or nullptr.
const tqcv_point* first_outside(const tq_image& image, const std::vector<tqcv_point>& starts,
                                const std::vector<tqcv_point>& ends) {
    // Starts and ends are walked together, so ends must be at least as long as starts; both
    // callers here build them pair by pair. The pointer returned points into one of the vectors
    // and is only valid while they live.
    for (size_t i = 0; i < starts.size(); ++i) {
        if (!inside(image, starts[i])) return &starts[i];
        if (!inside(image, ends[i])) return &ends[i];
    }
    return nullptr;
}

// Scales a point down by 2 to the power of shift, with integer division truncating toward zero;
// for shift 2, (10, -7) becomes (2, -1).
tqcv_point shifted(const PixelPoint& p, int shift) {
    // Masking keeps the exponent within 0..31 so the 64-bit shift is defined for any int; a shift
    // of 33 acts as 1.
    const int divisor_bits = shift & 31;
    const long long divisor = 1LL << divisor_bits;
    return tqcv_point{static_cast<int>(p.first / divisor), static_cast<int>(p.second / divisor)};
}

}  // namespace

int Tqcv::drawLines(TQImage& image, std::vector<PixelPoint>& start_points, std::vector<PixelPoint>& end_points, int line_num,
                    ByteColour color, int thickness) {
    const tq_image& img = image.data();
    if (!line_format(img.image_format)) {
        SPDLOG_ERROR("input format not supported!");
        print_image(img, "input");
        return kRefused;
    }
    // count_fits says whether line_num can index both vectors. A mismatch on its own is only
    // logged: line_num 2 with three starts and three ends logs and then draws the first two pairs.
    // A negative line_num, or one past either size, is refused.
    const bool count_fits = line_num >= 0 && static_cast<size_t>(line_num) <= start_points.size() &&
                            static_cast<size_t>(line_num) <= end_points.size();
    if (static_cast<size_t>(line_num) != start_points.size() || static_cast<size_t>(line_num) != end_points.size()) {
        SPDLOG_ERROR("the size of points is error, line_num:{},start_points size:{},end_points size:{}", line_num,
                     start_points.size(), end_points.size());
        if (!count_fits) return kRefused;
    }
    std::vector<tqcv_point> starts, ends;
    // Only the first line_num pairs are copied into the library's point type.
    for (int i = 0; i < line_num; ++i) {
        starts.push_back(tqcv_point{start_points[i].first, start_points[i].second});
        ends.push_back(tqcv_point{end_points[i].first, end_points[i].second});
    }
    // Every endpoint is checked before anything is drawn, so one bad point refuses the whole batch
    // and no line is drawn.
    if (const tqcv_point* p = first_outside(img, starts, ends)) {
        SPDLOG_ERROR("drawLines failed, point is outside, point({},{}) vs. image width:{}, image height:{}", p->x, p->y,
                     img.width, img.height);
        return kRefused;
    }
    // Zero lines succeed without a library call; the bounds check above passes trivially on empty
    // vectors.
    if (line_num == 0) return 0;
    // On failure the library status is returned as is, whereas polylines maps it to
    // KOVA_ERR_IMAGE_TQCV.
    if (int ret = tqcv_image_draw_lines(raw(), img, starts.data(), ends.data(), line_num, reversed(color),
                                        thickness)) {
        print_image(img, "input");
        SPDLOG_ERROR("tqcv_image_draw_lines() err={}", ret);
        return ret;
    }
    return 0;
}

int Tqcv::polylines(TQImage& image, std::vector<std::vector<PixelPoint>>& pts, bool isClosed, ByteColour color,
                    int thickness, int shift) {
    const tq_image& img = image.data();
    if (!line_format(img.image_format)) {
        SPDLOG_ERROR("input format not supported!");
        print_image(img, "input");
        return KOVA_ERR_IMAGE_UNSUPPORTED;
    }
    std::vector<tqcv_point> starts, ends;
    // Every polyline is flattened into start and end pairs so the whole set goes to the library in
    // a single call.
    for (const auto& line : pts) {
        std::vector<tqcv_point> p;
        // Points are scaled down before the bounds check, so it is the scaled coordinates that
        // must lie inside the image.
        for (const auto& point : line) p.push_back(shifted(point, shift));
        if (p.empty()) continue;  // nothing to draw
        // A lone point becomes a zero-length segment whose start and end are equal.
        if (p.size() == 1) {
            starts.push_back(p[0]);
            ends.push_back(p[0]);
            continue;
        }
        // n points give n-1 segments joining neighbours.
        for (size_t i = 0; i + 1 < p.size(); ++i) {
            starts.push_back(p[i]);
            ends.push_back(p[i + 1]);
        }
        // Closing needs at least three points; with two, the closing edge would retrace the single
        // segment. Four points closed give three segments plus one closing edge, four in all.
        if (isClosed && p.size() >= 3) {
            starts.push_back(p.back());
            ends.push_back(p.front());
        }
    }
    if (const tqcv_point* p = first_outside(img, starts, ends)) {
        SPDLOG_ERROR("drawPolygon failed, point is outside, point({},{}) vs. image width:{}, image height:{}", p->x,
                     p->y, img.width, img.height);
        return kRefused;
    }
    // When every polyline is empty the call succeeds with no library call.
    if (starts.empty()) return 0;
    if (int ret = tqcv_image_draw_lines(raw(), img, starts.data(), ends.data(), static_cast<int>(starts.size()),
                                        reversed(color), thickness)) {
        print_image(img, "input");
        SPDLOG_ERROR("tqcv_image_draw_lines() err={}", ret);
        return KOVA_ERR_IMAGE_TQCV;
    }
    return 0;
}

}  // namespace kova
