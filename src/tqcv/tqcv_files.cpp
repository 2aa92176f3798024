// Picture files: reading (hardware JPEG decoder first, then OpenCV) and writing.
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>

#include "image/scoped_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_support.h"
#include "internal/environment.h"
#include "kova/status.h"

namespace kova {

namespace {

// Status imread returns when the software-decoded matrix cannot be handed over as a device image;
// the throwing imread compares against it to pick its reason.
constexpr int kNoDeviceImage = 9;

// Returns the text after the last dot, case kept, or the whole name when there is no dot: "a.jpg"
// gives "jpg", "photo" gives "photo", and "a.JPG" gives "JPG", which none of imread's lowercase
// checks match.
std::string extension_of(const std::string& filename) {
    const auto dot = filename.rfind('.');
    return dot == std::string::npos ? filename : filename.substr(dot + 1);
}

// OpenCV reads JPEG 2000 only with this variable set; it is set once, before any reader needs it.
void enable_jpeg2000() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string name = "OPENCV_IO_ENABLE_JASPER";
        std::string value;
        // When read_env reports the variable as already present, nothing is written and its value
        // stays as it is.
        if (detail::read_env(name, value)) return;
        if (detail::write_env(name, "1") == 0)
            spdlog::info("Environment variable {} set to {} successfully.", name, "1");
        else
            spdlog::warn("Failed to set environment variable {}.", name);
    });
}

// False when the file cannot be opened, when the stream ends in a bad state, or when the file is
// empty, so an empty file never reaches the decoder.
bool read_whole_file(const std::string& filename, std::vector<char>& bytes) {
    std::ifstream file(filename, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && !bytes.empty();
}

// The only formats a hardware decode result is kept in; any other result is released and the
// software path is tried.
bool hardware_format(tq_image_format_ext format) {
    return format == FORMAT_YUV420P || format == FORMAT_YUV422P || format == FORMAT_YUV444P || format == FORMAT_GRAY;
}

}  // namespace

// JPEG names try the hardware decoder on the whole file first; every other name, and every JPEG
// the hardware path rejects, goes through cv::tqcv::imread on the handle's device and is wrapped
// only if it lands in device memory as 8-bit gray, BGR or BGRA.
int Tqcv::imread(const std::string& filename, TQImage& image) {
    const std::string ext = extension_of(filename);
    if (ext == "j2k" || ext == "jp2") enable_jpeg2000();
    // Clearing the image first means every failing return leaves it empty instead of holding the
    // previous picture.
    image.destroy();
    if (ext == "jpeg" || ext == "jpg") {
        std::vector<char> bytes;
        if (!read_whole_file(filename, bytes)) return KOVA_ERR_DECODER_OPEN_INPUT;
        void* buffer = bytes.data();
        size_t size = bytes.size();
        tq_image decoded{};
        // The decoder reads one buffer that points into bytes, so bytes must stay alive until the
        // call returns.
        const int ret = tqcv_image_jpeg_dec(raw(), &buffer, &size, 1, &decoded, 0);
        if (ret == 0 && decoded.width > 0 && decoded.height > 0 && hardware_format(decoded.image_format)) {
            image = std::move(decoded);
            return 0;
        }
        // A decode that succeeded but gave an unusable image still holds memory, so it is
        // destroyed before the fallback; a failed decode has nothing to release.
        if (ret == 0) tq_image_destroy(decoded);
        spdlog::error("{}:{}:{} Hardware decode failed, trying software decode", __FILE__, "imread", __LINE__);
    }
    // IMREAD_UNCHANGED keeps the file's depth and channel count, so the type check below sees what
    // the file holds.
    auto mat = std::make_shared<cv::Mat>(cv::tqcv::imread(filename, cv::IMREAD_UNCHANGED, handle_.get_device_id()));
    if (mat->data == nullptr || mat->dims == 0 || mat->total() == 0) {
        spdlog::error("{}:{}:{} imread fail, image is empty", __FILE__, "imread", __LINE__);
        return KOVA_ERR_DECODER_OPEN_INPUT;
    }
    cv::tqcv::DeviceMemory where;
    // Only a matrix whose data lives in device memory can be wrapped as a tq_image.
    if (!cv::tqcv::deviceMemory(*mat, &where) || where.device_addr == 0) {
        SPDLOG_ERROR("Memory allocated by user, no device memory assigned. Not support TQCV!");
        return kNoDeviceImage;
    }
    const int type = mat->type();
    // Anything other than 8-bit with 1, 3 or 4 channels (a 16-bit PNG, for example) is refused
    // here.
    if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4) return kNoDeviceImage;
    tq_image wrapped{};
    if (int ret = cv::tqcv::toTQI(*mat, &wrapped, true)) {
        SPDLOG_ERROR("tq_image_attach() err {},{}", ret, __LINE__);
        return kNoDeviceImage;
    }
    image = std::move(wrapped);
    // The image wraps the matrix's memory, so the shared matrix is cached in it to keep that
    // memory alive as long as the image.
    image.cache_ost_mat(mat);
    return 0;
}

// Throwing form: only a kNoDeviceImage status carries an explanation, every other failure gets an
// empty reason.
TQImage Tqcv::imread(const std::string& filename) {
    TQImage output;
    const int status = imread(filename, output);
    KOVA_TQCV_THROW_BECAUSE(status, "imread",
                            status == kNoDeviceImage
                                ? "the picture has no usable device memory: it must decode to 8-bit gray, BGR or BGRA"
                                : "");
    return output;
}

// Writes through a BGR planar copy: the input's storage is converted into a new planar image of
// the same size and data type, that image becomes a cv::Mat converted to BGR, and OpenCV encodes
// it by the file name's extension.
int Tqcv::imwrite_(const std::string& filename, const tq_image& image, const std::vector<int>& params) {
    // The params alternate key and value, so an odd count such as {cv::IMWRITE_JPEG_QUALITY} alone
    // is refused before any device work.
    if (params.size() % 2 != 0) {
        SPDLOG_ERROR("imwrite error: params must be key-value pairs");
        return 4;
    }
    ScopedImage planar;
    if (int ret = planar.create(raw(), image.height, image.width, FORMAT_BGR_PLANAR, image.data_type, nullptr)) {
        SPDLOG_ERROR("imwrite error: call tq_image_create failed!");
        return ret;
    }
    // The conversion takes a non-const image, so it works on a copy of the caller's descriptor.
    tq_image input = image;
    if (int ret = tqcv_image_storage_convert(raw(), 1, &input, &planar.get())) {
        SPDLOG_ERROR("imwrite error: call tqcv_image_storage_convert failed!");
        return ret;
    }
    cv::Mat mat;
    if (int ret = cv::tqcv::toMAT(&planar.get(), mat, true, cv::tqcv::kTqcvCscToBgr)) {
        SPDLOG_ERROR("cv::tqcv::toMat() err={}, filename={}", ret, filename);
        return ret;
    }
    bool written = false;
    // An exception from the OpenCV encoder is logged and treated like a file that was not written.
    try {
        written = cv::imwrite(filename, mat, params);
    } catch (const cv::Exception& e) {
        SPDLOG_ERROR("{}", e.what());
    }
    if (!written) {
        SPDLOG_ERROR("cv::imwrite failed");
        return 2;
    }
    // On success the planar copy is destroyed here, so a failed destroy becomes the return value.
    const int ret = tq_image_destroy(planar.release());
    if (ret) SPDLOG_ERROR("imwrite error: call tq_image_destroy failed!");
    return ret;
}

// Empty params leave every encoder option at OpenCV's default.
int Tqcv::imwrite_(const std::string& filename, const tq_image& image) { return imwrite_(filename, image, {}); }

int Tqcv::imwrite(const std::string& filename, const tq_image& image) { return imwrite_(filename, image); }

int Tqcv::imwrite(const std::string& filename, const TQImage& image, const std::vector<int>& params) {
    return imwrite_(filename, image.data(), params);
}

}  // namespace kova
