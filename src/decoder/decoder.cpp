// The public decoder: queries and reads forwarding to its implementation.
#include <cmath>

#include <spdlog/spdlog.h>

#include "decoder/decoder_cc.h"
#include "image/descriptor.h"
#include "decoder/stream_dump.h"
#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

// Decoder_CC's constructor opens any non-still input at once, so a failed open throws here and no
// Decoder exists.
Decoder::Decoder(const std::string& file_path, bool compressed, int tpu_id)
    : _impl(new Decoder_CC(file_path, compressed, tpu_id)) {}

Decoder::~Decoder() { delete _impl; }

// Reads the atomic flag without taking calls, so it never waits behind a running read.
bool Decoder::is_opened() { return _impl->opened; }

// Takes calls because open and release write height and width: a 1920×1080 stream gives {1, 3,
// 1080, 1920}, and a released decoder gives {1, 3, 0, 0}.
std::vector<int> Decoder::get_frame_shape() {
    std::lock_guard<std::mutex> lock(_impl->calls);
    return {1, 3, _impl->height, _impl->width};
}

float Decoder::get_fps() const { return _impl->fps; }

std::vector<double> Decoder::get_pts_dts() {
    std::lock_guard<std::mutex> lock(_impl->calls);
    return {_impl->pts, _impl->dts};
}

bool Decoder::is_eof() const { return _impl->eof(); }

int Decoder::read_(Handle& handle, tq_image& image) {
    std::lock_guard<std::mutex> lock(_impl->calls);
    return _impl->read_(handle.data(), handle.get_device_id(), image);
}

// The return code is dropped, so on failure the caller gets the empty descriptor.
tq_image Decoder::read_(Handle& handle) {
    tq_image image = empty_descriptor();
    read_(handle, image);
    return image;
}

int Decoder::read(Handle& handle, TQImage& image) {
    std::lock_guard<std::mutex> lock(_impl->calls);
    return _impl->read(handle, image);
}

// Any nonzero code, the end of the stream included, becomes KovaDecoderError.
TQImage Decoder::read(Handle& handle) {
    TQImage image;
    if (read(handle, image) != 0) throw KovaDecoderError("Failed to get one decoded image");
    return image;
}

// image is assigned only on success; otherwise it keeps what it held.
int Decoder::decode_jpeg(Handle& handle, TQImage& image) {
    std::lock_guard<std::mutex> lock(_impl->calls);
    tq_image descriptor = empty_descriptor();
    const int ret = _impl->decode_still(handle.get_device_id(), descriptor);
    if (ret == 0) {
        image = std::move(descriptor);
        image.cache_ost_mat(_impl->m1);
    }
    return ret;
}

int Decoder::decode_jpeg(Handle& handle, tq_image& image) {
    std::lock_guard<std::mutex> lock(_impl->calls);
    return _impl->decode_still(handle.get_device_id(), image);
}

void Decoder::release() {
    std::lock_guard<std::mutex> lock(_impl->calls);
    _impl->release();
}

// A released decoder is not reopened and gets 1. Otherwise reopen either succeeds and 0 is
// returned, or throws KovaDecoderError after releasing again.
int Decoder::reconnect() {
    std::lock_guard<std::mutex> lock(_impl->calls);
    if (!_impl->opened) {
        SPDLOG_INFO("Decoder not opened!");
        return 1;
    }
    _impl->reopen();
    return 0;
}

int Decoder::Decoder_CC::read(Handle& h, TQImage& image) {
    spdlog::trace("before Decoder::read(Handle&, TQImage&)");
    tq_image descriptor = empty_descriptor();
    // A created image receives device frames from the image unit directly, converted and scaled
    // in one pass, instead of through a frame-sized temporary.
    bool direct = false;
    // A target is offered only when empty_check() is true; read_ sets direct when it wrote the
    // frame into it.
    int ret = read_(h.data(), h.get_device_id(), descriptor, image.empty_check() ? &image.data() : nullptr, &direct);
    spdlog::trace("after  Decoder::read(Handle&, TQImage&)");
    if (ret != 0) {
        SPDLOG_INFO("Decoder read end or err={}", ret);
        return ret;
    }
    if (direct) {
        image.set_pts_dts(pts, dts);
        return 0;
    }
    TQImage temp(descriptor);
    // When empty_check() is false, or when the decoded frame matches the image's size and format,
    // the frame replaces image. Otherwise it is scaled to the image's own size: a 640×360 image
    // given a 1920×1080 frame stays 640×360.
    const bool same = image.empty_check() && image.width() == temp.width() && image.height() == temp.height() &&
                      image.format() == temp.format();
    if (same || !image.empty_check()) {
        spdlog::trace(same ? "image == temp_img" : "!image.empty_check()");
        image = std::move(temp);
    } else {
        spdlog::trace("tqcv_temp");
        Tqcv tqcv(h);
        // A failed resize's code is returned, but m1 and the timestamps are still attached.
        ret = tqcv.vpp_resize(temp, image, image.width(), image.height(), TQCV_INTER_NEAREST);
    }
    if (m1) {
        spdlog::trace("_impl->m1 != nullptr");
        SPDLOG_DEBUG("_impl->m1->u->refcount, {}", m1->u ? m1->u->refcount : 0);
        // Copying the cv::Mat header shares its pixel buffer through the reference count, so a
        // later release that resets m1 leaves the image's data alive.
        auto shared = std::make_shared<cv::Mat>(*m1);
        image.cache_ost_mat(shared);
    }
    image.set_pts_dts(pts, dts);
    return ret;
}

}  // namespace kova
