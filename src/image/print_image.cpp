/*
 * Logs one info line with an image's width, height, format name and data type name, after the
 * caller's prefix.
 */
#include "image/print_image.h"

#include <spdlog/spdlog.h>

#include "cvwrapper/image_types.h"

namespace kova {

void print_image(const tq_image& img, const char* prefix) {
    spdlog::info("{} tqimage w={},h={}, format={}, dtype={}", prefix, img.width, img.height,
                 tq_image_format_desc(img.image_format), tq_image_dtype_desc(img.data_type));
}

}  // namespace kova
