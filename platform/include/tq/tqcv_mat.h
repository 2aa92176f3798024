#ifndef TQ_TQCV_MAT_H
#define TQ_TQCV_MAT_H

// Matrix interop of the vision library (C++ only, built into libtqcv): host pictures from images,
// matrices whose data lies in emulated device memory, and images wrapping such matrices.

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "tq/tqcv.h"

namespace cv {
namespace tqcv {

// Colour-space code asking for an 8-bit host picture: BGR with 3 channels, or 1 channel for gray.
constexpr int kTqcvCscToBgr = 1001;

// Fills `mat` with a host copy of the image as an 8-bit picture (CV_8UC3 BGR, CV_8UC1 for gray);
// `copy` must be true (host matrices never alias device memory). Returns 0, or non-zero for a null
// or uncreated image, an image without memory, a data type other than 1N_BYTE, an unknown format
// or csc_type. A `mat` that already has the picture's size and type receives it in its own memory;
// any other `mat` gets new memory, and is left unchanged on failure.
TQ_API int toMAT(tq_image* image, cv::Mat& mat, bool copy, int csc_type);

// A process-lifetime handle of device `devid`, opened on first use; null for an unknown device.
TQ_API tq_handle_t getCard(int devid);

// Where a matrix's data lies in device memory.
struct DeviceMemory {
    tq_handle_t handle = nullptr;       // the context that allocated it (null when none is recorded)
    unsigned long long device_addr = 0;  // start of the allocation
    size_t offset = 0;                   // of the matrix's first byte within the allocation
    size_t size = 0;                     // of the allocation
};

// True when the matrix's data was allocated in device memory by this library (see create).
TQ_API bool deviceMemory(const cv::Mat& mat, DeviceMemory* info);

// The allocator that places matrix data in device memory of `devid` (null for an unknown device).
// The memory is freed with the matrix's last reference; its host view is the emulated backing store.
TQ_API cv::MatAllocator* deviceAllocator(int devid);

// mat.create(rows, cols, type) with the data in device memory of `devid`; false for an unknown device
// or a failed allocation (the matrix is then empty).
TQ_API bool create(cv::Mat& mat, int rows, int cols, int type, int devid);

// cv::imdecode into *dst (flags as OpenCV's) with the pixels in device memory of `devid`; returns
// *dst, empty when the bytes are no picture.
TQ_API cv::Mat imdecode(cv::InputArray buf, int flags, cv::Mat* dst, int devid);
// Reads and decodes a picture file like imdecode; empty when the file cannot be read or decoded.
TQ_API cv::Mat imread(const std::string& filename, int flags, int devid);

// Creates `image` over the matrix's device memory (attached, never freed by the image):
// CV_8UC1 FORMAT_GRAY, CV_8UC3 FORMAT_BGR_PACKED, CV_8UC4 FORMAT_ABGR_PACKED, 1N byte, the row
// step as stride. `attach` must be true. Non-zero for an empty, non-device or other-typed matrix;
// `image` is untouched on failure.
TQ_API int toTQI(cv::Mat& mat, tq_image* image, bool attach);

}  // namespace tqcv
}  // namespace cv

#endif
