// Copies into a larger image, and crops of several rectangles in one call.
#include <vector>

#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

namespace {

// 0 when input placed at (start_x, start_y) lies inside output, else `refusal` after the log line.
int check_placement(const tq_image& input, const tq_image& output, int start_x, int start_y, int refusal) {
    // The sums are done in 64 bits, so a large start cannot overflow int. Example: an input 100
    // wide at start_x 30 in an output 120 wide gives 130 > 120 and is refused; at start_x 20 the
    // sum equals 120 and passes.
    if (start_x < 0 || start_y < 0) {
        SPDLOG_ERROR("start_x and start_y must not be negative!");
        return refusal;
    }
    if (static_cast<long long>(start_x) + input.width > output.width) {
        SPDLOG_ERROR("Input width add start_x must less than output width!");
        return refusal;
    }
    if (static_cast<long long>(start_y) + input.height > output.height) {
        SPDLOG_ERROR("Input height add start_y must less than output width!");
        return refusal;
    }
    return 0;
}

void check_copy_images(TQImage& input, TQImage& output) {
    if (!output.is_created()) {
        SPDLOG_ERROR("Output has not created!");
        throw KovaTQImageError("invalid argument");
    }
    if (input.format() != output.format()) {
        SPDLOG_ERROR("Output Format must same as input!");
        throw KovaTQImageError("mismatch TQImage");
    }
}

unsigned char low_byte(unsigned int value) { return static_cast<unsigned char>(value & 0xFFu); }

bool crop_format(tq_image_format_ext format) {
    return format == FORMAT_BGR_PACKED || format == FORMAT_BGR_PLANAR || format == FORMAT_RGB_PACKED ||
           format == FORMAT_RGB_PLANAR || format == FORMAT_GRAY;
}

}  // namespace

int Tqcv::image_copy_to(tq_image input, tq_image output, int start_x, int start_y) {
    // The plain copy reports a bad placement as 1, while the padding overload uses
    // KOVA_ERR_IMAGE_PARAM.
    if (int ret = check_placement(input, output, start_x, start_y, 1)) return ret;
    // The three colour bytes and the last field are 0 here. The padding overload fills the bytes
    // and sets the last field to 1.
    if (int ret = tqcv_image_copy_to(raw(), tqcv_copy_request{start_x, start_y, 0, 0, 0, 0}, input, output)) {
        SPDLOG_ERROR("tqcv_image_copy_to err {}!", ret);
        return ret;
    }
    return 0;
}

int Tqcv::image_copy_to_padding(tq_image input, tq_image output, unsigned int padding_r, unsigned int padding_g,
                                unsigned int padding_b, int start_x, int start_y) {
    if (int ret = check_placement(input, output, start_x, start_y, KOVA_ERR_IMAGE_PARAM)) return ret;
    // Each padding value keeps only its low 8 bits, so 300 becomes 44 and 256 becomes 0.
    const tqcv_copy_request request{start_x, start_y, low_byte(padding_r), low_byte(padding_g), low_byte(padding_b), 1};
    if (int ret = tqcv_image_copy_to(raw(), request, input, output)) {
        SPDLOG_ERROR("tqcv_image_copy_to err {}!", ret);
        return ret;
    }
    return 0;
}

int Tqcv::image_copy_to(TQImage& input, TQImage& output, int start_x, int start_y) {
    // The output must already be created and share the input's format, or this throws before
    // placement is checked. Any nonzero status below also throws, so success always returns 0.
    check_copy_images(input, output);
    if (image_copy_to(input.data(), output.data(), start_x, start_y)) throw KovaTQImageError("tqcv api fail");
    return 0;
}

int Tqcv::image_copy_to_padding(TQImage& input, TQImage& output, unsigned int padding_r, unsigned int padding_g,
                                unsigned int padding_b, int start_x, int start_y) {
    check_copy_images(input, output);
    if (image_copy_to_padding(input.data(), output.data(), padding_r, padding_g, padding_b, start_x, start_y))
        throw KovaTQImageError("tqcv api fail");
    return 0;
}

std::vector<TQImage> Tqcv::crop(TQImage& input, std::vector<std::vector<int>> rects) {
    // An unsupported format and an empty list are only logged. An empty list returns an empty
    // vector at the early return below, and an unsupported format still reaches the library.
    if (!crop_format(input.format())) SPDLOG_ERROR("Image format not supported, Please convert it first.");
    if (rects.empty()) SPDLOG_ERROR("Rects is NULL");
    std::vector<tqcv_rect> regions;
    regions.reserve(rects.size());
    for (const auto& r : rects) {
        // Each rect is read as [x, y, w, h] and must be fully inside the image; extra entries are
        // ignored. In a 640x480 image, {600, 0, 40, 10} passes (640 <= 640) and {600, 0, 41, 10}
        // throws.
        const bool inside = r.size() >= 4 && r[0] >= 0 && r[1] >= 0 && r[2] > 0 && r[3] > 0 &&
                            static_cast<long long>(r[0]) + r[2] <= input.width() &&
                            static_cast<long long>(r[1]) + r[3] <= input.height();
        if (!inside) {
            SPDLOG_ERROR("The crop rects is out of the image!");
            throw KovaTQImageError("Tqcv crop() failed!");
        }
        regions.push_back(tqcv_rect{r[0], r[1], r[2], r[3]});
    }
    std::vector<TQImage> outputs;
    std::vector<tq_image> descriptors;
    outputs.reserve(rects.size());
    descriptors.reserve(rects.size());
    // Outputs are created only after every rect has passed, so a refused list allocates nothing.
    for (const auto& r : rects) {
        tq_image created{};
        // The new image has height r[3] and width r[2], in the input's format and dtype.
        if (int ret = tq_image_create(raw(), r[3], r[2], input.format(), input.dtype(), &created,
                                      nullptr)) {
            SPDLOG_ERROR("crop failed, tq_image_create() ret {}", ret);
            throw KovaTQImageError("Tqcv crop() failed!");
        }
        // descriptors holds copies of each output's descriptor in rect order, so region i is
        // written into outputs[i].
        outputs.emplace_back(created);
        descriptors.push_back(outputs.back().data());
    }
    if (regions.empty()) return outputs;
    // All regions are cropped in one library call. Any failure throws, and the already created
    // outputs are dropped with the vector.
    if (int ret = tqcv_image_crop(raw(), static_cast<int>(regions.size()), regions.data(), input.data(),
                                  descriptors.data())) {
        SPDLOG_ERROR("crop failed, tqcv_image_crop() ret {}", ret);
        throw KovaTQImageError("Tqcv crop() failed!");
    }
    return outputs;
}

}  // namespace kova
