// Host pictures from device images.

#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "plane_access.h"
#include "tq/tqcv_mat.h"

using namespace tqcv_emu;

namespace {

// A compact 8-bit matrix of `rows` x `cols_bytes` over plane rows with their stride.
cv::Mat plane_rows(char* base, int rows, int cols, int type, int stride) {
    return cv::Mat(rows, cols, type, base, static_cast<size_t>(stride));
}

// Copies the planes of an even-sized 4:2:0 image row by row into the one compact buffer of
// h * 3 / 2 rows that OpenCV's YUV codes read.
cv::Mat stack_planes(const tq_image& image, char* planes[], const int widths[], const int heights[], int count) {
    cv::Mat stacked(image.height + image.height / 2, image.width, CV_8UC1);
    uchar* dst = stacked.data;
    for (int i = 0; i < count; ++i) {
        for (int y = 0; y < heights[i]; ++y) {
            std::memcpy(dst, planes[i] + static_cast<long long>(y) * image.image_private->strides[i], widths[i]);
            dst += widths[i];
        }
    }
    return stacked;
}

int convert(const tq_image& image, char* planes[], cv::Mat& out) {
    const int w = image.width;
    const int h = image.height;
    const int* strides = image.image_private->strides;
    switch (image.image_format) {
        case FORMAT_GRAY:
            plane_rows(planes[0], h, w, CV_8UC1, strides[0]).copyTo(out);
            return 0;
        case FORMAT_BGR_PACKED:
            plane_rows(planes[0], h, w, CV_8UC3, strides[0]).copyTo(out);
            return 0;
        case FORMAT_RGB_PACKED:
            cv::cvtColor(plane_rows(planes[0], h, w, CV_8UC3, strides[0]), out, cv::COLOR_RGB2BGR);
            return 0;
        case FORMAT_ARGB_PACKED:
        case FORMAT_ABGR_PACKED: {
            // Byte order A,R,G,B or A,B,G,R; keep the three colours as B,G,R.
            cv::Mat src = plane_rows(planes[0], h, w, CV_8UC4, strides[0]);
            out.create(h, w, CV_8UC3);
            const bool argb = image.image_format == FORMAT_ARGB_PACKED;
            const int from_to[] = {argb ? 3 : 1, 0, 2, 1, argb ? 1 : 3, 2};
            cv::mixChannels(&src, 1, &out, 1, from_to, 3);
            return 0;
        }
        case FORMAT_BGR_PLANAR:
        case FORMAT_RGB_PLANAR:
        case FORMAT_BGRP_SEPARATE:
        case FORMAT_RGBP_SEPARATE: {
            const bool planar = image.image_format == FORMAT_BGR_PLANAR || image.image_format == FORMAT_RGB_PLANAR;
            const bool rgb = image.image_format == FORMAT_RGB_PLANAR || image.image_format == FORMAT_RGBP_SEPARATE;
            std::vector<cv::Mat> channels(3);
            for (int c = 0; c < 3; ++c) {
                char* base = planar ? planes[0] + static_cast<long long>(c) * h * strides[0] : planes[c];
                channels[rgb ? 2 - c : c] = plane_rows(base, h, w, CV_8UC1, planar ? strides[0] : strides[c]);
            }
            cv::merge(channels, out);
            return 0;
        }
        case FORMAT_YUV444P: {
            std::vector<cv::Mat> channels;
            for (int c = 0; c < 3; ++c) channels.push_back(plane_rows(planes[c], h, w, CV_8UC1, strides[c]));
            cv::Mat yuv;
            cv::merge(channels, yuv);
            cv::cvtColor(yuv, out, cv::COLOR_YUV2BGR);
            return 0;
        }
        case FORMAT_YUV420P:
        case FORMAT_NV12:
        case FORMAT_NV21: {
            if (w % 2 != 0 || h % 2 != 0) return TQ_ERR_NOT_SUPPORTED;  // the 4:2:0 codes need even sizes
            if (image.image_format == FORMAT_YUV420P) {
                const int widths[] = {w, w / 2, w / 2};
                const int heights[] = {h, h / 2, h / 2};
                cv::cvtColor(stack_planes(image, planes, widths, heights, 3), out, cv::COLOR_YUV2BGR_I420);
            } else {
                const int widths[] = {w, w};
                const int heights[] = {h, h / 2};
                cv::cvtColor(stack_planes(image, planes, widths, heights, 2), out,
                             image.image_format == FORMAT_NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
            }
            return 0;
        }
        default:
            return TQ_ERR_NOT_SUPPORTED;
    }
}

}  // namespace

namespace cv {
namespace tqcv {

int toMAT(tq_image* image, cv::Mat& mat, bool copy, int csc_type) {
    if (image == nullptr || created(*image) == nullptr || !copy || csc_type != kTqcvCscToBgr) return TQ_ERR_PARAM;
    if (image->data_type != DATA_TYPE_EXT_1N_BYTE) return TQ_ERR_NOT_SUPPORTED;
    char* planes[TQ_IMAGE_MAX_PLANES];
    if (!resolve_planes(image->image_private->handle, *image, planes)) return TQ_ERR_RANGE;
    cv::Mat out;
    if (int status = convert(*image, planes, out); status != 0) return status;
    mat = out;
    return 0;
}

}  // namespace tqcv
}  // namespace cv
