// Still pictures: decoded anew on every read, straight into device memory.
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <tq/tqcv_mat.h>

#include "decoder/decoder_cc.h"
#include "kova/status.h"

namespace kova {

// Reads the whole file at path on each call and decodes it as colour on device_id into a new Mat
// kept in m1. toTQI then fills image from that Mat. shown_path appears only in the logs.
int Decoder::Decoder_CC::decode_still(int device_id, tq_image& image) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        SPDLOG_ERROR("Decode cannot open file. Please check the file path. filepath={}", shown_path);
        return KOVA_ERR_DECODER_OPEN_INPUT;
    }
    SPDLOG_DEBUG("Decode pic exist: filepath={}", shown_path);
    const std::vector<uchar> buffer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    m1 = std::make_shared<cv::Mat>();
    cv::tqcv::imdecode(buffer, cv::IMREAD_COLOR, m1.get(), device_id);
    if (cv::tqcv::toTQI(*m1, &image, true) != 0) {
        SPDLOG_ERROR("cv::tqcv::toTQI() err {},{}", __FILE__, __LINE__);
        return 9;
    }
    return 0;
}

}  // namespace kova
