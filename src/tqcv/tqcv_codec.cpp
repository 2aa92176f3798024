// Pictures encoded to and decoded from bytes in memory.
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>

#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

int Tqcv::imencode(std::string& ext, const tq_image& image, std::vector<uchar>& buf) {
    // The conversion gets the address of this local copy rather than of the const argument.
    tq_image input = image;
    cv::Mat mat;
    // A conversion failure throws, but an OpenCV exception from the encoder below is only logged
    // and gives 0. So this overload returns 1 when encoding succeeds, 0 when it fails, and throws
    // only when the image cannot be turned into a Mat.
    if (int ret = cv::tqcv::toMAT(&input, mat, true, cv::tqcv::kTqcvCscToBgr)) {
        SPDLOG_ERROR("cv::tqcv::toMAT() err {},{}", ret, __LINE__);
        throw KovaTQImageError("Tqcv imencode() failed!");
    }
    try {
        return cv::imencode(ext, mat, buf) ? 1 : 0;
    } catch (const cv::Exception& e) {
        SPDLOG_ERROR("{}", e.what());
        return 0;
    }
}

int Tqcv::imencode(std::string& ext, TQImage& image, std::vector<uchar>& buf) {
    return imencode(ext, image.data(), buf);
}

pybind11::array_t<uint8_t> Tqcv::imencode(std::string& ext, const tq_image& image) {
    std::vector<uchar> buf;
    // Any result other than 1 becomes a KovaTQImageError here, including the 0 that a caught
    // encoder exception produces.
    if (imencode(ext, image, buf) != 1) {
        SPDLOG_ERROR("cv::imencode failed, ext {}", ext);
        throw KovaTQImageError("Tqcv imencode() failed!");
    }
    // The numpy array is sized to exactly the encoded byte count, so the memcpy fills it
    // completely.
    pybind11::array_t<uint8_t> out(static_cast<pybind11::ssize_t>(buf.size()));
    std::memcpy(out.mutable_data(), buf.data(), buf.size());
    return out;
}

pybind11::array_t<uint8_t> Tqcv::imencode(std::string& ext, TQImage& image) { return imencode(ext, image.data()); }

TQImage Tqcv::imdecode(const void* data, size_t size) {
    const auto* bytes = static_cast<const uchar*>(data);
    // The input bytes are copied into a vector, and the decoder reads that vector.
    std::vector<uchar> copy(bytes, bytes + size);
    auto mat = std::make_shared<cv::Mat>();
    try {
        // A decoder exception is only logged. Decoding failure then shows up through toTQI below,
        // which decides whether the call throws.
        cv::tqcv::imdecode(copy, cv::IMREAD_COLOR, mat.get(), handle_.get_device_id());
    } catch (const cv::Exception& e) {
        SPDLOG_ERROR("{}", e.what());
    }
    tq_image wrapped{};
    if (int ret = cv::tqcv::toTQI(*mat, &wrapped, true)) {
        SPDLOG_ERROR("cv::tqcv::toTQI() err {},{}", ret, __LINE__);
        throw KovaTQImageError("Tqcv imdecode() failed!");
    }
    TQImage image;
    image = std::move(wrapped);
    // The shared Mat is handed to the image, so the decoded pixels live as long as the returned
    // image.
    image.cache_ost_mat(mat);
    return image;
}

TQImage Tqcv::imdecode(pybind11::bytes data) {
    char* buffer = nullptr;
    pybind11::ssize_t length = 0;
    // On failure Python's error is already set, and it is rethrown as a C++ exception. On success
    // `buffer` points into the bytes object and is copied inside the other overload.
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw pybind11::error_already_set();
    return imdecode(buffer, static_cast<size_t>(length));
}

}  // namespace kova
