// Operations declared in tq/tqcv_ops.h whose emulation is not written yet: they refuse every call.

#include "image_private.h"
#include "tq/emu_internal.h"
#include "tq/tqcv_mat.h"

extern "C" {

// Each extern "C" entry point here ignores all of its arguments, writes nothing to any output
// image and returns TQ_ERR_NOT_SUPPORTED. Callers must check the status before they read an
// output.
tq_status_t tqcv_image_warp_affine(tq_handle_t, int, tqcv_affine_request*, tq_image*, tq_image*, int) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_warp_affine_similar_to_opencv(tq_handle_t, int, tqcv_affine_request*, tq_image*, tq_image*,
                                                     int) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_warp_perspective_with_coordinate(tq_handle_t, int, tqcv_perspective_request*, tq_image*,
                                                        tq_image*, int) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_draw_rectangle(tq_handle_t, tq_image, int, tqcv_rect*, int, unsigned char, unsigned char,
                                      unsigned char) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_fill_rectangle(tq_handle_t, tq_image, int, tqcv_rect*, unsigned char, unsigned char,
                                      unsigned char) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_put_text(tq_handle_t, tq_image, const char*, tqcv_point, tqcv_color, int, float) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_draw_lines(tq_handle_t, tq_image, const tqcv_point*, const tqcv_point*, int, tqcv_color, int) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_draw_point(tq_handle_t, tq_image, int, tqcv_point*, int, unsigned char, unsigned char,
                                  unsigned char) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_mosaic(tq_handle_t, int, tq_image, tqcv_rect*, int) { return TQ_ERR_NOT_SUPPORTED; }
tq_status_t tqcv_image_watermark_repeat_superpose(tq_handle_t, tq_image, tq_mem_desc_t, int, int, int, tqcv_rect*,
                                                  tqcv_color) {
    return TQ_ERR_NOT_SUPPORTED;
}
tq_status_t tqcv_image_overlay(tq_handle_t, tq_image, int, tqcv_rect*, tq_image*) { return TQ_ERR_NOT_SUPPORTED; }
// The JPEG decode entry likewise leaves the data pointer, the size and the output image untouched.
tq_status_t tqcv_image_jpeg_dec(tq_handle_t, void**, size_t*, int, tq_image*, int) { return TQ_ERR_NOT_SUPPORTED; }

}  // extern "C"

namespace cv {
namespace tqcv {

// getCard gives a null handle for any index, and deviceMemory reports false without filling its
// out-parameter. deviceAllocator returns null, so no device-backed matrix can be obtained through
// these.
tq_handle_t getCard(int) { return nullptr; }
bool deviceMemory(const cv::Mat&, DeviceMemory*) { return false; }
cv::MatAllocator* deviceAllocator(int) { return nullptr; }
// create releases `mat` before it reports false, so a matrix the caller already held ends up empty
// even though nothing was allocated.
bool create(cv::Mat& mat, int, int, int, int) {
    mat.release();
    return false;
}
// imdecode ignores the encoded input. With a destination it returns a header sharing dst's current
// data, otherwise an empty matrix.
cv::Mat imdecode(cv::InputArray, int, cv::Mat* dst, int) { return dst != nullptr ? *dst : cv::Mat(); }
cv::Mat imread(const std::string&, int, int) { return cv::Mat(); }
// The not-supported status is returned as an int, and the tq_image is left as it was.
int toTQI(cv::Mat&, tq_image*, bool) { return TQ_ERR_NOT_SUPPORTED; }

}  // namespace tqcv
}  // namespace cv
