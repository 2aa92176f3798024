// Encoding one image as a picture file in memory.

#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>

#include "cvwrapper/encoder.h"

namespace kova {

namespace {

// The conversion type that asks for an 8-bit BGR (or gray) host picture.
constexpr int kToBgr = 1001;

int encode_picture(const std::string& ext, tq_image& image, std::vector<unsigned char>& data) {
    data.clear();
    cv::Mat mat;
    // Converts the device image into a host Mat first; a nonzero code leaves data empty and
    // returns 0.
    int rc = cv::tqcv::toMAT(&image, mat, true, kToBgr);
    if (rc != 0) {
        SPDLOG_ERROR("kova.Encoder: pic_encode() cannot read the image, toMAT ret: {}", rc);
        return 0;
    }
    try {
        // imencode can fail either by returning false or by throwing cv::Exception. Both paths
        // leave data empty, so a returned size of 0 marks failure.
        if (!cv::imencode(ext, mat, data)) data.clear();
    } catch (const cv::Exception& e) {
        SPDLOG_ERROR("kova.Encoder: pic_encode() cannot encode as '{}': {}", ext, e.what());
        data.clear();
    }
    // The encoded byte count; 0 means nothing was produced.
    return static_cast<int>(data.size());
}

pybind11::array_t<unsigned char> to_array(const std::vector<unsigned char>& data) {
    // Builds a one-dimensional array of exactly the encoded size; an empty result gives a
    // zero-length array and skips the copy.
    pybind11::array_t<unsigned char> out(static_cast<pybind11::ssize_t>(data.size()));
    if (!data.empty()) std::copy(data.begin(), data.end(), out.mutable_data());
    return out;
}

}  // namespace

int Encoder::pic_encode(std::string ext, TQImage& image, std::vector<unsigned char>& data) {
    return encode_picture(ext, image.data(), data);
}

int Encoder::pic_encode(std::string ext, tq_image& image, std::vector<unsigned char>& data) {
    return encode_picture(ext, image, data);
}

pybind11::array_t<unsigned char> Encoder::pic_encode(std::string ext, TQImage& image) {
    std::vector<unsigned char> data;
    // Failure is not reported separately here: the caller sees an empty array.
    encode_picture(ext, image.data(), data);
    return to_array(data);
}

pybind11::array_t<unsigned char> Encoder::pic_encode(std::string ext, tq_image& image) {
    std::vector<unsigned char> data;
    encode_picture(ext, image, data);
    return to_array(data);
}

}  // namespace kova
