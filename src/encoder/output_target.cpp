/*
 * Decides how an output name is opened and how long FFmpeg network calls may block.
 * classify_output picks a kind from the name's prefix or scheme, and io_url builds the name FFmpeg
 * opens. NetworkDeadline keeps two microsecond deadlines on FFmpeg's relative clock, and its
 * static expired callback checks them; a zero deadline is unset.
 */
#include "encoder/output_target.h"

#include <cctype>

extern "C" {
#include <libavutil/time.h>
}

namespace kova::encoder {

namespace {

// The scheme of "scheme:rest", or "" when the name has none.
std::string scheme_of(const std::string& path) {
    size_t colon = path.find(':');
    // A missing colon or a leading colon means there is no scheme: "movie.mp4" and ":x" both give
    // "".
    if (colon == std::string::npos || colon == 0) return "";
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // The first character must be a letter, and later ones may also be digits, '+', '-' or
        // '.'. So "C:\x" gives "C", but "a/b:c" gives "" because '/' fails the test.
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return "";
    }
    return path.substr(0, colon);
}

}  // namespace

bool classify_output(const std::string& path, OutputKind* kind, std::string* message) {
    if (string_start_with(path, "rtsp://")) {
        *kind = OutputKind::kRtsp;
        return true;
    }
    if (string_start_with(path, "rtmp://")) {
        *kind = OutputKind::kRtmp;
        return true;
    }
    if (string_start_with(path, "tcp://") || string_start_with(path, "udp://")) {
        *message = "Not support tcp/udp stream yet.";
        return false;
    }
    // Runs before the empty check, so "ftp:x" is refused with its scheme named, and a name without
    // a scheme falls through to a file.
    std::string scheme = scheme_of(path);
    if (!scheme.empty()) {
        *message = "Not support output protocol: " + scheme;
        return false;
    }
    if (path.empty()) {
        *message = "Empty output path.";
        return false;
    }
    *kind = OutputKind::kFile;
    return true;
}

std::string io_url(const std::string& path, OutputKind kind) {
    return kind == OutputKind::kFile ? "file:" + path : path;
}

namespace {

// A zero deadline never expires, so an unset deadline never interrupts a call.
bool passed(int64_t deadline_us) { return deadline_us != 0 && av_gettime_relative() > deadline_us; }

}  // namespace

void NetworkDeadline::arm() { call_deadline_us_ = av_gettime_relative() + kTimeoutUs; }

void NetworkDeadline::close_within() { close_deadline_us_ = av_gettime_relative() + kTimeoutUs; }

bool NetworkDeadline::closing_expired() const { return passed(close_deadline_us_); }

void NetworkDeadline::reset() {
    call_deadline_us_ = 0;
    close_deadline_us_ = 0;
}

int NetworkDeadline::expired(void* self) {
    const auto* deadline = static_cast<NetworkDeadline*>(self);
    return passed(deadline->call_deadline_us_) || deadline->closing_expired() ? 1 : 0;
}

}  // namespace kova::encoder
