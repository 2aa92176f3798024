// One engine for the image unit and the tensor unit: crop, scale, colour conversion and data type.

#include "scale_convert.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "linear_scale.h"
#include "paint.h"
#include "parallel_loop.h"
#include "tq/tq_fbc.h"
#include "yuv420_planes.h"

namespace tqcv_emu {

namespace {

bool supported(const Surface& s) {
    if (s.kind() == Kind::kNone || s.depth() < 0) return false;
    return s.kind() != Kind::kYuv || s.depth() == CV_8U;  // YUV is 8-bit only
}

// The row tables of a compressed image describe its luma and chroma rows in order.
bool tables_match(const Surface& s) {
    const int chroma_rows = (s.height + 1) / 2;
    return tq_fbc::check_table(s.plane[2], tq_fbc::table_bytes(s.height), tq_fbc::kLumaTag, s.height,
                               static_cast<int>(s.step[0])) &&
           tq_fbc::check_table(s.plane[3], tq_fbc::table_bytes(chroma_rows), tq_fbc::kChromaTag, chroma_rows,
                               static_cast<int>(s.step[1]));
}

// Scales src into dst (a view of dst's size), converting the depth when they differ.
void scale_into(const cv::Mat& src, cv::Mat dst, int interpolation) {
    const bool same_size = src.size() == dst.size();
    if (src.depth() == dst.depth() && src.depth() != CV_8S) {
        if (same_size) {
            src.copyTo(dst);
        } else {
            cv::resize(src, dst, dst.size(), 0, 0, interpolation);
        }
        return;
    }
    cv::Mat scaled = src;
    if (src.depth() == CV_8S) src.convertTo(scaled, CV_32F);  // OpenCV scales no signed bytes
    if (!same_size) cv::resize(scaled, scaled, dst.size(), 0, 0, interpolation);
    scaled.convertTo(dst, dst.depth());
}

cv::Mat scaled(const cv::Mat& src, cv::Size size, int interpolation) {
    if (src.size() == size) return src;
    cv::Mat out;
    cv::resize(src, out, size, 0, 0, interpolation);
    return out;
}

cv::Size chroma_size(int width, int height, const YuvLayout& l) {
    return {(width + l.sx - 1) / l.sx, (height + l.sy - 1) / l.sy};
}

cv::Rect chroma_rect(const cv::Rect& r, const YuvLayout& l) {
    const int x0 = r.x / l.sx, y0 = r.y / l.sy;
    const int x1 = (r.x + r.width + l.sx - 1) / l.sx, y1 = (r.y + r.height + l.sy - 1) / l.sy;
    return {x0, y0, x1 - x0, y1 - y0};
}

// Chroma planes of a YUV surface over its whole size.
Chroma chroma_of(const Surface& s, const YuvLayout& l) {
    const cv::Size size = chroma_size(s.width, s.height, l);
    Chroma c;
    c.interleaved = l.interleaved;
    c.vu = l.vu;
    if (l.interleaved) {
        c.uv = s.mat(1, size.height, size.width, 2);
    } else {
        c.u = s.mat(1, size.height, size.width);
        c.v = s.mat(2, size.height, size.width);
    }
    return c;
}

Chroma crop_chroma(const Chroma& c, const cv::Rect& r) {
    Chroma out = c;
    if (c.interleaved) {
        out.uv = c.uv(r);
    } else {
        out.u = c.u(r);
        out.v = c.v(r);
    }
    return out;
}

// U and V planes of the target's chroma size into its chroma planes.
void store_chroma(const Chroma& target, const cv::Mat& u, const cv::Mat& v) {
    if (target.interleaved) {
        const cv::Mat parts[2] = {target.vu ? v : u, target.vu ? u : v};
        cv::Mat dst = target.uv;
        cv::merge(parts, 2, dst);
    } else {
        u.copyTo(target.u);
        v.copyTo(target.v);
    }
}

// The two chroma planes U, V of a chroma source, scaled to `size`.
void scaled_uv(const Chroma& c, cv::Size size, int interpolation, cv::Mat& u, cv::Mat& v) {
    if (c.interleaved) {
        cv::Mat parts[2];
        cv::split(scaled(c.uv, size, interpolation), parts);
        u = parts[c.vu ? 1 : 0];
        v = parts[c.vu ? 0 : 1];
    } else {
        u = scaled(c.u, size, interpolation);
        v = scaled(c.v, size, interpolation);
    }
}

// YUV into YUV: each plane scaled on its own.
void yuv_to_yuv(const Surface& in, const cv::Rect& crop, const Surface& out, int interpolation) {
    YuvLayout li, lo;
    yuv_layout(in.format, &li);
    yuv_layout(out.format, &lo);
    scale_into(in.mat(0, in.height, in.width)(crop), out.mat(0, out.height, out.width), interpolation);
    const Chroma source = crop_chroma(chroma_of(in, li), chroma_rect(crop, li));
    const Chroma target = chroma_of(out, lo);
    const cv::Size size = chroma_size(out.width, out.height, lo);
    if (li.interleaved && lo.interleaved && li.vu == lo.vu) {
        scale_into(source.uv, target.uv, interpolation);
        return;
    }
    cv::Mat u, v;
    scaled_uv(source, size, interpolation, u, v);
    store_chroma(target, u, v);
}

// YUV crop scaled to the size of `bgr` (8-bit, 3 channels) and converted into it.
void yuv_scaled_bgr(const Surface& in, const cv::Rect& crop, cv::Mat& bgr, int interpolation, const Csc& csc) {
    const cv::Size size = bgr.size();
    YuvLayout l;
    yuv_layout(in.format, &l);
    const cv::Mat y = scaled(in.mat(0, in.height, in.width)(crop), size, interpolation);
    const Chroma source = crop_chroma(chroma_of(in, l), chroma_rect(crop, l));
    const cv::Size csize = chroma_size(size.width, size.height, l);
    const bool opencv_420 = l.sx == 2 && l.sy == 2 && size.width % 2 == 0 && size.height % 2 == 0 &&
                            &csc == &bt601_limited();
    if (opencv_420) {
        cv::Mat uv;
        int code = cv::COLOR_YUV2BGR_NV12;
        if (source.interleaved) {
            uv = scaled(source.uv, csize, interpolation);
            if (source.vu) code = cv::COLOR_YUV2BGR_NV21;
        } else {
            cv::Mat u, v;
            scaled_uv(source, csize, interpolation, u, v);
            const cv::Mat parts[2] = {u, v};
            cv::merge(parts, 2, uv);
        }
        cv::cvtColorTwoPlane(y, uv, bgr, code);
        return;
    }
    Chroma c;
    c.interleaved = source.interleaved;
    c.vu = source.vu;
    if (source.interleaved) {
        c.uv = scaled(source.uv, csize, interpolation);
    } else {
        c.u = scaled(source.u, csize, interpolation);
        c.v = scaled(source.v, csize, interpolation);
    }
    yuv_to_bgr(y, c, l.sx, l.sy, csc, bgr);
}

// A 4:2:0 crop scaled linearly into 8-bit planar RGB: luma and chroma scaled by the library's linear
// scaler, then converted at the output size, all on the unit's workers; the pixels of OpenCV's resize
// of each plane followed by its 4:2:0 conversion. False, with nothing written, for other requests.
bool yuv420_scaled_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, int interpolation,
                             const Csc& csc) {
    YuvLayout l;
    cv::Mat planes[3];
    const cv::Size size(out.width, out.height);
    if (interpolation != cv::INTER_LINEAR || in.depth() != CV_8U || !yuv_layout(in.format, &l) || l.sx != 2 ||
        l.sy != 2 || size.width % 2 != 0 || size.height % 2 != 0 || &csc != &bt601_limited() ||
        out.depth() != CV_8U || !bgr_planes(out, planes)) {
        return false;
    }
    const cv::Mat luma = in.mat(0, in.height, in.width)(crop);
    const Chroma source = crop_chroma(chroma_of(in, l), chroma_rect(crop, l));
    const cv::Size csize = chroma_size(size.width, size.height, l);
    cv::Mat y(size, CV_8U), chroma[2] = {cv::Mat(csize, CV_8U), cv::Mat(csize, CV_8U)};
    scale_planes_linear(&luma, &y, 1);
    if (source.interleaved) {
        scale_interleaved_linear(source.uv, chroma);
        if (source.vu) std::swap(chroma[0], chroma[1]);
    } else {
        const cv::Mat from[2] = {source.u, source.v};
        scale_planes_linear(from, chroma, 2);
    }
    Surface scaled;
    scaled.format = FORMAT_YUV420P;
    scaled.data_type = DATA_TYPE_EXT_1N_BYTE;
    scaled.width = size.width;
    scaled.height = size.height;
    const cv::Mat* yuv[3] = {&y, &chroma[0], &chroma[1]};
    for (int i = 0; i < 3; ++i) scaled.plane[i] = yuv[i]->data, scaled.step[i] = yuv[i]->step;
    return yuv420_to_planes(scaled, cv::Rect(cv::Point(), size), out, csc);
}

// RGB or gray crop as a BGR matrix in the surface's depth (a view where the layout allows).
cv::Mat bgr_of(const Surface& in, const cv::Rect& crop) {
    if (in.kind() == Kind::kGray) {
        cv::Mat bgr;
        cv::cvtColor(in.mat(0, in.height, in.width)(crop), bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }
    cv::Mat planes[3];
    cv::Mat bgr;
    if (bgr_planes(in, planes)) {
        for (auto& p : planes) p = p(crop);
        cv::merge(planes, 3, bgr);
        return bgr;
    }
    PackedOrder o;
    packed_order(in.format, &o);
    const cv::Mat src = in.mat(0, in.height, in.width, o.channels)(crop);
    if (in.format == FORMAT_BGR_PACKED) return src;
    bgr.create(src.size(), CV_MAKETYPE(in.depth(), 3));
    const int from_to[] = {o.b, 0, o.g, 1, o.r, 2};
    cv::mixChannels(&src, 1, &bgr, 1, from_to, 3);
    return bgr;
}

// Rows of OpenCV's colour conversions small enough that it converts them on the calling thread
// (it shares out only larger pictures across its own pool).
constexpr int kSerialPixels = 1 << 15;

// 8-bit BGR of the output's size, whose rows `bgr_rows(range)` gives, into a YUV surface: 4:2:0
// layouts of even size through OpenCV's encoder in bands of row pairs on the unit's workers (each
// band made and encoded while it is in cache), the others by the library's own code (same
// constants and sampling).
template <typename BgrRows>
void encode_yuv(const BgrRows& bgr_rows, const Surface& out) {
    YuvLayout l;
    yuv_layout(out.format, &l);
    const int w = out.width, h = out.height;
    if (l.sx != 2 || l.sy != 2 || w % 2 != 0 || h % 2 != 0) {
        bgr_to_yuv(bgr_rows(cv::Range(0, h)), out);
        return;
    }
    const cv::Mat luma = out.mat(0, h, w);
    const Chroma chroma = chroma_of(out, l);
    const int band_pairs = std::max(1, kSerialPixels / (2 * w));
    // Some 1.8 ns a pixel on one core (the packed BGR band made, encoded and stored).
    parallel_for(cv::Range(0, h / 2), 1.8 * w * h, [&](const cv::Range& pairs) {
        cv::Mat i420;
        for (int first = pairs.start; first < pairs.end; first += band_pairs) {
            const cv::Range band(first, std::min(first + band_pairs, pairs.end));
            const cv::Range rows(2 * band.start, 2 * band.end);
            const int n = rows.size();
            cv::cvtColor(bgr_rows(rows), i420, cv::COLOR_BGR2YUV_I420);
            i420.rowRange(0, n).copyTo(luma.rowRange(rows));
            uchar* const u = i420.ptr<uchar>(n);  // the U plane, then the V plane, each n/2 rows of w/2
            const cv::Mat u_rows(n / 2, w / 2, CV_8U, u), v_rows(n / 2, w / 2, CV_8U, u + (n / 2) * (w / 2));
            store_chroma(crop_chroma(chroma, cv::Rect(0, band.start, w / 2, band.size())), u_rows, v_rows);
        }
    });
}

// A BGR matrix of the output's size (any depth) into an RGB or gray surface.
void write_bgr(const cv::Mat& bgr, const Surface& out) {
    cv::Mat src = bgr;
    if (src.depth() != out.depth()) src.convertTo(src, out.depth());
    if (out.kind() == Kind::kGray) {
        cv::Mat dst = out.mat(0, out.height, out.width);
        cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
        return;
    }
    cv::Mat planes[3];
    if (bgr_planes(out, planes)) {
        cv::split(src, planes);
        return;
    }
    PackedOrder o;
    packed_order(out.format, &o);
    cv::Mat dst = out.mat(0, out.height, out.width, o.channels);
    if (out.format == FORMAT_BGR_PACKED) {
        src.copyTo(dst);
        return;
    }
    if (o.a >= 0) dst.setTo(cv::Scalar::all(255));  // opaque
    const int from_to[] = {0, o.b, 1, o.g, 2, o.r};
    cv::mixChannels(&src, 1, &dst, 1, from_to, 3);
}

// Colour planes scaled one by one (planar and separate layouts of either channel order).
bool planes_to_planes(const Surface& in, const cv::Rect& crop, const Surface& out, int interpolation) {
    cv::Mat from[3], to[3];
    if (!bgr_planes(in, from) || !bgr_planes(out, to)) return false;
    for (auto& plane : from) plane = plane(crop);
    // 8-bit linear scaling shares the rows of all three planes out across the unit's workers.
    if (interpolation == cv::INTER_LINEAR && in.depth() == CV_8U && out.depth() == CV_8U &&
        crop.size() != to[0].size()) {
        scale_planes_linear(from, to, 3);
        return true;
    }
    // The planes are independent: scale them on the unit's workers.
    // Some 1 ns an output pixel of a plane, and more for the other interpolations.
    parallel_for(cv::Range(0, 3), 3.0 * to[0].total(), [&](const cv::Range& planes) {
        for (int c = planes.start; c < planes.end; ++c) scale_into(from[c], to[c], interpolation);
    });
    return true;
}

// Planar RGB to packed BGR of the crop's size and the same depth: interleaved in one pass straight
// into the output, in row bands on the unit's workers.
bool planes_to_packed_bgr(const Surface& in, const cv::Rect& crop, const Surface& out) {
    cv::Mat from[3];
    if (out.format != FORMAT_BGR_PACKED || crop.size() != cv::Size(out.width, out.height) ||
        in.depth() != out.depth() || !bgr_planes(in, from)) {
        return false;
    }
    const cv::Mat dst = out.mat(0, out.height, out.width, 3);
    // Some 0.5 ns a pixel on one core.
    parallel_for(cv::Range(0, out.height), 0.5 * out.height * out.width, [&](const cv::Range& rows) {
        const cv::Rect band(crop.x, crop.y + rows.start, crop.width, rows.size());
        const cv::Mat parts[3] = {from[0](band), from[1](band), from[2](band)};
        cv::Mat target = dst.rowRange(rows.start, rows.end);
        cv::merge(parts, 3, target);
    });
    return true;
}

}  // namespace

int cv_interpolation(int algorithm) {
    switch (algorithm) {
        case TQCV_INTER_NEAREST: return cv::INTER_NEAREST;
        case TQCV_INTER_LINEAR: return cv::INTER_LINEAR;
        case TQCV_INTER_BICUBIC: return cv::INTER_CUBIC;
        default: return -1;
    }
}

tq_status_t scale_convert(const Surface& in, const cv::Rect& crop, const Surface& out, int interpolation,
                          const Csc& csc) {
    if (!supported(in) || !supported(out) || out.format == FORMAT_COMPRESSED) return TQ_ERR_NOT_SUPPORTED;
    if (!inside(crop, in.width, in.height)) return TQ_ERR_PARAM;
    if (in.format == FORMAT_COMPRESSED && !tables_match(in)) return TQ_ERR_PARAM;
    const cv::Size size(out.width, out.height);
    const Kind ki = in.kind(), ko = out.kind();
    if (ki == Kind::kYuv && ko == Kind::kYuv) {
        yuv_to_yuv(in, crop, out, interpolation);
    } else if ((ki == Kind::kYuv || ki == Kind::kGray) && ko == Kind::kGray) {
        // Gray is the luma plane.
        scale_into(in.mat(0, in.height, in.width)(crop), out.mat(0, out.height, out.width), interpolation);
    } else if (ki == Kind::kYuv) {
        if (yuv420_to_planes(in, crop, out, csc) || yuv420_scaled_to_planes(in, crop, out, interpolation, csc)) {
            return TQ_SUCCESS;
        }
        if (out.format == FORMAT_BGR_PACKED && out.depth() == CV_8U) {  // straight into the output
            cv::Mat dst = out.mat(0, out.height, out.width, 3);
            yuv_scaled_bgr(in, crop, dst, interpolation, csc);
        } else {
            cv::Mat bgr(size, CV_8UC3);
            yuv_scaled_bgr(in, crop, bgr, interpolation, csc);
            write_bgr(bgr, out);
        }
    } else if (ko == Kind::kYuv) {
        if (crop.size() == size && in.depth() == CV_8U) {  // each band's rows made where they are encoded
            encode_yuv([&](const cv::Range& rows) {
                return bgr_of(in, cv::Rect(crop.x, crop.y + rows.start, crop.width, rows.size()));
            }, out);
        } else {
            cv::Mat bgr = scaled(bgr_of(in, crop), size, interpolation);
            if (bgr.depth() != CV_8U) bgr.convertTo(bgr, CV_8U);
            encode_yuv([&](const cv::Range& rows) { return bgr.rowRange(rows); }, out);
        }
    } else if (!planes_to_planes(in, crop, out, interpolation) && !planes_to_packed_bgr(in, crop, out)) {
        cv::Mat bgr = bgr_of(in, crop);
        if (bgr.depth() == CV_8S) bgr.convertTo(bgr, CV_32F);
        write_bgr(scaled(bgr, size, interpolation), out);
    }
    return TQ_SUCCESS;
}

tq_status_t fill_colour(const Surface& s, uchar r, uchar g, uchar b) {
    if (!supported(s) || s.format == FORMAT_COMPRESSED) return TQ_ERR_NOT_SUPPORTED;
    if (s.depth() != CV_8U) {  // float and signed outputs: the colour converted like pixels
        cv::Mat colour(s.height, s.width, CV_8UC3, cv::Scalar(b, g, r));
        write_bgr(colour, s);
        return TQ_SUCCESS;
    }
    for (PaintPlane& p : paint_planes(s, r, g, b)) p.mat.setTo(p.colour);
    return TQ_SUCCESS;
}

}  // namespace tqcv_emu
