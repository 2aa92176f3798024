// Host pictures from device images.

#include <opencv2/imgproc.hpp>

#include "scale_convert.h"
#include "tq/tqcv_mat.h"

using namespace tqcv_emu;

namespace cv {
namespace tqcv {

int toMAT(tq_image* image, cv::Mat& mat, bool copy, int csc_type) {
    if (image == nullptr || created(*image) == nullptr || !copy || csc_type != kTqcvCscToBgr) return TQ_ERR_PARAM;
    if (image->data_type != DATA_TYPE_EXT_1N_BYTE) return TQ_ERR_NOT_SUPPORTED;
    Surface in;
    if (!surface_of(image->image_private->handle, *image, &in)) return TQ_ERR_RANGE;
    const bool gray = image->image_format == FORMAT_GRAY;
    // A matrix of the picture's size and type is written in place; any other gets new memory.
    cv::Mat out = mat;
    out.create(image->height, image->width, gray ? CV_8UC1 : CV_8UC3);
    Surface target;
    target.format = gray ? FORMAT_GRAY : FORMAT_BGR_PACKED;
    target.data_type = DATA_TYPE_EXT_1N_BYTE;
    target.width = out.cols;
    target.height = out.rows;
    target.plane[0] = out.data;
    target.step[0] = out.step;
    const cv::Rect whole(0, 0, in.width, in.height);
    if (tq_status_t s = scale_convert(in, whole, target, cv::INTER_NEAREST, bt601_limited()); s != TQ_SUCCESS) {
        return s;
    }
    mat = out;
    return 0;
}

}  // namespace tqcv
}  // namespace cv
