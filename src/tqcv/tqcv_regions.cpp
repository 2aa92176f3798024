// Mosaic, repeated watermarks and overlays on rectangles of an image, in place.
#include <cstdio>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "image/print_image.h"
#include "cvwrapper/tqcv.h"
#include "tqcv/tqcv_draw_support.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova {

using namespace tqcv_draw;

namespace {

using tqcv_support::kRefused;
// Largest overlay side the image unit blends.
constexpr int kMaxOverlaySide = 850;

// The first four numbers of a rectangle list, zeros for missing ones.
tqcv_rect rect_of(std::vector<int> values) {
    // The copy is padded with zeros to four values and anything past four is ignored; [5, 6]
    // becomes x 5, y 6, width 0, height 0.
    values.resize(4, 0);
    return tqcv_rect{values[0], values[1], values[2], values[3]};
}

bool rect_inside(const tqcv_rect& r, const tq_image& image) {
    // Width and height must be positive and the rectangle must end within the image. Sums are
    // taken in long long so a large start plus width cannot wrap. With an image 100 wide, x 90
    // with width 10 fits; width 11 does not.
    return r.start_x >= 0 && r.start_y >= 0 && r.crop_w > 0 && r.crop_h > 0 &&
           static_cast<long long>(r.start_x) + r.crop_w <= image.width &&
           static_cast<long long>(r.start_y) + r.crop_h <= image.height;
}

// Logs the reason, prints the image and returns kRefused for the caller to pass on.
int refuse(const tq_image& img, const char* why) {
    SPDLOG_ERROR("{}", why);
    print_image(img, "input");
    return kRefused;
}

// Device memory that is freed when the holder goes.
struct DeviceBlock {
    tq_handle_t handle = nullptr;
    tq_mem_desc_t mem{};
    bool held = false;
    ~DeviceBlock() {
        if (held) tq_free_device(handle, mem);
    }
};

// unique_ptr skips its deleter for a null pointer, so fclose only ever receives an opened file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Reads exactly `size` bytes from the file into newly allocated device memory stored in `mem`.
// Non-positive size, an unopenable file or a short read give kRefused; device failures return the
// library status.
int open_water(tq_handle_t handle, const std::string& path, int size, tq_mem_desc_t& mem) {
    if (size <= 0) return kRefused;
    std::vector<unsigned char> buffer(static_cast<size_t>(size));
    size_t read = 0;
    {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        if (!file) return kRefused;
        // The file is closed at the end of this block, before any device work starts.
        read = std::fread(buffer.data(), 1, buffer.size(), file.get());
    }
    std::printf("fread %ld byte\n", static_cast<long>(read));
    if (read != buffer.size()) return kRefused;
    if (int ret = tq_malloc_device_byte(handle, &mem, static_cast<unsigned int>(size))) {
        std::printf("tq_malloc_device_byte fail %s: %s: %d\n", __FILE__, "open_water", __LINE__);
        return ret;
    }
    // When the copy fails the block is freed here, so the caller owns `mem` only when 0 is
    // returned.
    if (int ret = tq_memcpy_s2d(handle, mem, buffer.data())) {
        std::printf("tq_memcpy_s2d fail %s: %s: %d\n", __FILE__, "open_water", __LINE__);
        tq_free_device(handle, mem);
        return ret;
    }
    return 0;
}

int Tqcv::mosaic(int mosaic_num, TQImage& image, std::vector<std::vector<int>> rects, int is_expand) {
    const tq_image& img = image.data();
    if (!region_format(img.image_format)) return refuse(img, "input format not supported!");
    if (img.data_type != DATA_TYPE_EXT_1N_BYTE) {
        SPDLOG_ERROR("input data type not supported!");
        print_image(img, "input");
    }
    if (rects.empty()) SPDLOG_ERROR("Rects is NULL");
    // Only the first mosaic_num rectangles are used; extra entries are ignored, while fewer
    // entries than mosaic_num are refused.
    if (mosaic_num < 0 || static_cast<size_t>(mosaic_num) > rects.size()) {
        SPDLOG_ERROR("mosaic error: mosaic_num {} does not match {} rects", mosaic_num, rects.size());
        return kRefused;
    }
    std::vector<tqcv_rect> regions;
    for (int i = 0; i < mosaic_num; ++i) {
        const tqcv_rect r = rect_of(rects[i]);
        // A rectangle with fewer than four values is refused even though rect_of would pad it.
        if (rects[i].size() < 4 || !rect_inside(r, img)) {
            SPDLOG_ERROR("mosaic error: the rect is out of the image!");
            return kRefused;
        }
        if (r.crop_w <= 8 || r.crop_h <= 8) SPDLOG_ERROR("input mosaic witch or height <= 8, not supported!");
        regions.push_back(r);
    }
    // The library status is returned as is.
    if (int ret = tqcv_image_mosaic(raw(), mosaic_num, img, regions.data(), is_expand)) {
        print_image(img, "input");
        SPDLOG_ERROR("tqcv_mosaic() err={}", ret);
        return ret;
    }
    return 0;
}

int Tqcv::watermark_superpose(TQImage& image, std::string water_name, int bitmap_type, int pitch,
                              std::vector<std::vector<int>> rects, std::vector<int> color) {
    const tq_image& img = image.data();
    if (!region_format(img.image_format)) return refuse(img, "input format not supported!");
    if (img.data_type != DATA_TYPE_EXT_1N_BYTE) return refuse(img, "input dtype not supported!");
    std::vector<tqcv_rect> regions;
    int w = 0;
    int h = 0;
    // The first rectangle with a nonzero width sets the size every later one must match; a
    // rectangle of zero width fails the bounds check below.
    for (const auto& values : rects) {
        const tqcv_rect r = rect_of(values);
        if (w == 0 && r.crop_w != 0) {
            w = r.crop_w;
            h = r.crop_h;
        } else if (w != 0 && (r.crop_w != w || r.crop_h != h)) {
            SPDLOG_ERROR("watermark_superpose witdh and height must be same");
            return kRefused;
        }
        if (!rect_inside(r, img)) {
            SPDLOG_ERROR("watermark_superpose error: the rect is out of the image!");
            return kRefused;
        }
        regions.push_back(r);
    }
    if (bitmap_type != 0 && bitmap_type != 1) {
        SPDLOG_ERROR("watermark_superpose error: bitmap type {} not supported!", bitmap_type);
        return kRefused;
    }
    // Rows of the bitmap are `pitch` bytes apart and must lie inside the bytes read.
    const long long row_bytes = bitmap_type == 0 ? w : (w + 7) / 8;
    // Type 0 counts one byte per pixel and type 1 one bit, with rows rounded up to whole bytes;
    // size is the number of bytes read from the file.
    const long long size = bitmap_type == 0 ? static_cast<long long>(w) * h : static_cast<long long>(w) * h / 8;
    // The last row starts at (h-1)*pitch and must end within size. For type 1 with 16 by 4
    // rectangles, rows are 2 bytes and size is 8: pitch 2 ends the last row at 8 and passes, pitch
    // 3 ends it at 11 and is refused. An empty list leaves w at 0 and is refused as well.
    if (regions.empty() || pitch < row_bytes || (h - 1) * static_cast<long long>(pitch) + row_bytes > size) {
        SPDLOG_ERROR("watermark_superpose error: pitch {} does not fit a {}x{} bitmap!", pitch, w, h);
        return kRefused;
    }
    // Missing channels become 0, and each is masked to its low byte, so 256 becomes 0 and -1
    // becomes 255.
    color.resize(3, 0);
    DeviceBlock bitmap;
    bitmap.handle = raw();
    if (open_water(raw(), water_name, static_cast<int>(size), bitmap.mem) != 0) {
        SPDLOG_ERROR("watermark_superpose open error");
        return kRefused;
    }
    // Set only after open_water succeeds, since on its failures there is no block left to free.
    bitmap.held = true;
    const tqcv_color c{static_cast<unsigned char>(color[0] & 0xFF), static_cast<unsigned char>(color[1] & 0xFF),
                       static_cast<unsigned char>(color[2] & 0xFF)};
    // The bitmap is freed when `bitmap` goes out of scope, after this call returns; the library
    // status is returned as is.
    return tqcv_image_watermark_repeat_superpose(raw(), img, bitmap.mem, static_cast<int>(regions.size()),
                                                 bitmap_type, pitch, regions.data(), c);
}

int Tqcv::tqcv_overlay(TQImage& image, std::vector<std::vector<int>> overlay_info,
                       std::vector<const TQImage*> overlay_image) {
    // Each rectangle pairs with the overlay at the same index.
    if (overlay_info.size() != overlay_image.size()) {
        SPDLOG_ERROR("the number of overlay_info is not equal to overlay_image");
        throw KovaTQImageError("parameter error");
    }
    // A null function address means the loaded library lacks the overlay call.
    if (tqcv_image_overlay == nullptr) {
        SPDLOG_ERROR("tqcv_image_overlay is not available, please update your SDK");
        throw KovaRuntimeError("not supported in this SDK version");
    }
    const tq_image& base = image.data();
    std::vector<tqcv_rect> rects;
    std::vector<tq_image> overlays;
    // The base image's format is checked inside the loop, so with no overlays the library is
    // called with a count of zero and no format check.
    for (size_t i = 0; i < overlay_image.size(); ++i) {
        const tq_image ov = overlay_image[i] ? overlay_image[i]->data() : tq_image{};
        if (ov.image_format != FORMAT_ABGR_PACKED) {
            SPDLOG_ERROR("overlay_image Format Error, unsupport format {}", static_cast<int>(ov.image_format));
            throw KovaTQImageError("parameter error");
        }
        if (base.image_format != FORMAT_RGB_PACKED) {
            SPDLOG_ERROR("image Format {} Error, only support FORMAT_RGB_PACKED", static_cast<int>(base.image_format));
            throw KovaTQImageError("parameter error");
        }
        // Either side above kMaxOverlaySide refuses the overlay.
        if (ov.width > kMaxOverlaySide || ov.height > kMaxOverlaySide) {
            SPDLOG_ERROR("overlay_image size is too large, width={}, height={}", ov.width, ov.height);
            throw KovaTQImageError("parameter error");
        }
        const tqcv_rect r = rect_of(overlay_info[i]);
        if (overlay_info[i].size() < 4 || !rect_inside(r, base)) {
            SPDLOG_ERROR("overlay error: the overlay rect is out of the image!");
            throw KovaTQImageError("parameter error");
        }
        rects.push_back(r);
        overlays.push_back(ov);
    }
    // Bad parameters throw, but a failing library call is returned as its status.
    if (int ret = tqcv_image_overlay(raw(), base, static_cast<int>(rects.size()), rects.data(), overlays.data())) {
        SPDLOG_ERROR("overlay error: call tqcv_image_overlay failed!");
        return ret;
    }
    return 0;
}

}  // namespace kova
