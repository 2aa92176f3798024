#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/handle.h"

namespace kova {

class ScopedImage;

class TQImage::TQImage_CC {
public:
    TQImage_CC();
    TQImage_CC(const TQImage_CC&) = delete;
    TQImage_CC& operator=(const TQImage_CC&) = delete;
    // Releases what the image owns; failures are logged, never thrown.
    ~TQImage_CC();

    void create(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                int* strides);
    void allocate();
    void reset(int w, int h);
    void destroy();
    void detach();
    // Takes `src`'s descriptor over (not its memory) and nulls `src`'s private part.
    void adopt(tq_image& src);
    // Shares the registered owner of the descriptor's device, when there is one.
    void find_device_owner();
    // Fills a new owned image from planes at buffer + offset; `available` bounds what may be read.
    void fill_from_host(Handle& handle, const unsigned char* buffer, size_t available, int h, int w,
                        tq_image_format_ext format, tq_image_data_format_ext dtype, const std::vector<int>& strides,
                        size_t offset);

    int get_device_id() const;
    Handle get_handle();

    int check_align() const;
    int align();
    int unalign();
    // Builds a compact copy of the image into `out`; 0 or the failing call's status.
    int unalign(ScopedImage& out) const;
    int check_contiguous_memory() const;
    pybind11::array asnumpy() const;
    pybind11::array_t<unsigned char> asmat();
    // Copies an 8-bit 1- or 3-channel matrix into a new compact array; throws KovaTQImageError otherwise.
    static pybind11::array_t<unsigned char> cvmat_to_numpy(cv::Mat mat);

    tq_image img{};
    std::shared_ptr<tq_handle_t> handle_holder;
    bool need_to_free = false;
    double pts = 0;
    double dts = 0;
    std::shared_ptr<cv::Mat> mat_buffer;
    bool ipc_flag = false;
    Handle handle_;

private:
    // Replaces the descriptor with a new owned one (after releasing the old one).
    void take_owned(ScopedImage& replacement);
};

}  // namespace kova
