// Opening and reopening a decoder's input.
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <spdlog/spdlog.h>

#include "decoder/decoder_cc.h"
#include "decoder/stream_dump.h"
#include "internal/environment.h"
#include "internal/ffmpeg_options.h"
#include "internal/url_redaction.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

// A plain suffix test with no dot, so "photojpg" also counts as a still picture.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the all-lower and all-upper spellings match; "a.Jpg" is opened as a stream.
bool is_still_picture(const std::string& path) {
    for (const char* tail : {"jpg", "JPG", "jpeg", "JPEG", "bmp", "BMP", "png", "PNG"}) {
        if (ends_with(path, tail)) return true;
    }
    return false;
}

// rfind starting at position 0 only tests the start and is case-sensitive.
bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Replaces defaults with environment values and records each replaced option under the name open
// sets it with, so report_unused_options can match dictionary keys.
void load_network_options(NetworkOptions& o) {
    struct Overridable {
        const char* key;
        std::string* target;
        const char* option;  // the name it is opened with
    };
    // The RTSP stall timeout is the demuxer's "timeout" now.
    for (const Overridable& entry : {Overridable{"refcounted_frames", &o.refcounted_frames, "refcounted_frames"},
                                     {"extra_frame_buffer_num", &o.extra_frame_buffer_num, "extra_frame_buffer_num"},
                                     {"rtsp_transport", &o.rtsp_transport, "rtsp_transport"},
                                     {"stimeout", &o.stimeout, "timeout"},
                                     {"rtsp_flags", &o.rtsp_flags, "rtsp_flags"},
                                     {"probesize", &o.probesize, "probesize"},
                                     {"analyzeduration", &o.analyzeduration, "analyzeduration"}}) {
        if (get_decoder_env_string(entry.key, *entry.target)) o.set_by_user.insert(entry.option);
    }
    // The integer options are set under their own names, so key serves as both the variable name
    // and the option name.
    for (auto [key, target] :
         {std::pair<const char*, int*>{"buffer_size", &o.buffer_size}, {"max_delay", &o.max_delay}}) {
        if (get_decoder_env_int(key, *target)) o.set_by_user.insert(key);
    }
    // Logs the values in effect, defaults included.
    SPDLOG_INFO("refcounted_frames: {}", o.refcounted_frames);
    SPDLOG_INFO("extra_frame_buffer_num:{}", o.extra_frame_buffer_num);
    SPDLOG_INFO("rtsp_transport: {}", o.rtsp_transport);
    SPDLOG_INFO("stimeout: {}", o.stimeout);
    SPDLOG_INFO("rtsp_flags: {}", o.rtsp_flags);
    SPDLOG_INFO("buffer_size: {}", o.buffer_size);
    SPDLOG_INFO("max_delay: {}", o.max_delay);
    SPDLOG_INFO("probesize: {}", o.probesize);
    SPDLOG_INFO("analyzeduration: {}", o.analyzeduration);
}

// Logs what neither the input nor the codec took. An option the user set was asked for in vain: a
// warning. The library sets its own for the hardware decoders, which a software decoder has no use
// for: a debug line.
void report_unused_options(AVDictionary* unused, const std::set<std::string>& set_by_user) {
    ff::Dictionary by_user;
    ff::Dictionary by_library;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
    // dictionary.
    while ((entry = av_dict_get(unused, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        (set_by_user.count(entry->key) != 0 ? by_user : by_library).set(entry->key, std::string(entry->value));
    }
    const std::string users = ff::unused_options(*by_user.get());
    if (!users.empty()) SPDLOG_WARN("decoder options not used by the input or the codec: {}", users);
    const std::string own = ff::unused_options(*by_library.get());
    if (!own.empty()) SPDLOG_DEBUG("the library's decoder options not used by the input or the codec: {}", own);
}

}  // namespace

// Still-picture paths are not opened here: they are marked opened and still and decoded later by
// decode_still. Any other path is opened at once, and a failure throws std::runtime_error from the
// constructor.
Decoder::Decoder_CC::Decoder_CC(const std::string& path_, bool compressed_, int tpu_id_)
    : path(path_),
      shown_path(redact_url(path_)),
      tpu_id(tpu_id_),
      compressed(compressed_),
      dump(std::make_shared<StreamDump>()) {
    printEnvVarsWithPrefix("KOVA_DECODER_");
    if (is_still_picture(path)) {
        opened = true;
        still = true;
        return;
    }
    std::printf("decoder ctor: filepath=%s\n", shown_path.c_str());
    // Only a lower-case rtsp: prefix counts as a network input. Network options are read once here
    // and are kept by release, so a reopen uses them unchanged.
    network = starts_with(path, "rtsp:");
    if (network) load_network_options(network_options);
    open(false);
}

Decoder::Decoder_CC::~Decoder_CC() { release(); }

// Reads the environment again on each open into a fresh struct, so a variable removed since the
// last open falls back to its default.
void Decoder::Decoder_CC::read_switches() {
    DecodeSwitches s;
    std::string value;
    // Only the exact value "1" turns this on.
    s.use_csc_ypbpr = detail::read_env("KOVA_USE_CSC_YPbPr2RGB", value) && value == "1";
    s.has_skip_non_idr = get_decoder_env_string("skip_non_idr", s.skip_non_idr);
    s.has_fflags = get_decoder_env_string("fflags", s.fflags);
    s.has_capture_pixel_format = detail::read_env("KOVA_CAP_PIXFMT", s.capture_pixel_format);
    switches = std::move(s);
}

// The names match the dictionary keys set in open; the capture format goes in as pixel_format.
std::set<std::string> Decoder::Decoder_CC::options_set_by_user() const {
    std::set<std::string> names = network ? network_options.set_by_user : std::set<std::string>{};
    if (switches.has_skip_non_idr) names.insert("skip_non_idr");
    if (switches.has_fflags) names.insert("fflags");
    if (switches.has_capture_pixel_format) names.insert("pixel_format");
    return names;
}

// Releases first, so a half-opened input or codec is freed and opened is false before the
// exception leaves.
void Decoder::Decoder_CC::fail_open(bool reopening, const std::string& text) {
    release();
    if (reopening) throw KovaDecoderError(text);
    throw std::runtime_error(text);
}

void Decoder::Decoder_CC::open(bool reopening) {
    read_switches();
    avdevice_register_all();
    ff::Dictionary options;
    if (network) {
        const NetworkOptions& o = network_options;
        avformat_network_init();
        // A reopen always asks for reference-counted frames, whatever the user set.
        options.set("refcounted_frames", reopening ? std::string("1") : o.refcounted_frames);
        options.set("extra_frame_buffer_num", o.extra_frame_buffer_num);
        options.set("rtsp_transport", o.rtsp_transport);
        // The stall timeout of the RTSP demuxer (microseconds); a stalled peer cannot block a read forever.
        options.set("timeout", o.stimeout);
        options.set("rtsp_flags", o.rtsp_flags);
        options.set("buffer_size", static_cast<int64_t>(o.buffer_size));
        options.set("max_delay", static_cast<int64_t>(o.max_delay));
        options.set("keep_rtsp_timestamp", std::string("1"));
        // Probing limits apply only on the first open and only when both are not "0": probesize
        // "32" with analyzeduration "0" sets neither.
        if (!reopening && o.probesize != "0" && o.analyzeduration != "0") {
            options.set("probesize", o.probesize);
            options.set("analyzeduration", o.analyzeduration);
        }
    }
    if (compressed) options.set("output_format", std::string("101"));
    if (switches.has_skip_non_idr) {
        options.set("skip_non_idr", switches.skip_non_idr);
        SPDLOG_INFO("skip_non_idr: {}", switches.skip_non_idr);
    }
    // fflags is also left out when reopening, while skip_non_idr applies every time.
    if (!reopening && switches.has_fflags) {
        options.set("fflags", switches.fflags);
        SPDLOG_INFO("fflags: {}", switches.fflags);
    }
    std::printf("open filepath=%s\n", shown_path.c_str());
    const AVInputFormat* forced = nullptr;
    // A /dev/video path forces the video4linux2 demuxer with the capture pixel format; if that
    // demuxer is missing, forced stays null and FFmpeg probes the device itself.
    if (starts_with(path, "/dev/video")) {
        forced = av_find_input_format("video4linux2");
        if (forced != nullptr) {
            std::puts("find video4linux2 success!");
            options.set("pixel_format", switches.capture_pixel_format);
        } else {
            std::puts("ERROR:can't find format: video4linux2");
        }
    }
    // Flushes the prints so they appear before an open that may block on the network.
    std::fflush(stdout);

    AVFormatContext* raw_input = nullptr;
    // On failure avformat_open_input frees the context itself; on success the dictionary is left
    // holding only the options the demuxer did not use.
    int ret = avformat_open_input(&raw_input, path.c_str(), forced, options.get());
    if (ret < 0) {
        if (reopening) {
            SPDLOG_ERROR("Failed to open input file: {}", shown_path);
        } else {
            SPDLOG_ERROR("Failed to open input file: {}, ret: {}", shown_path, ret);
        }
        fail_open(reopening, "Failed to open input file");
    }
    input.reset(raw_input);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        SPDLOG_ERROR("Failed to find stream information.");
        fail_open(reopening, "Failed to find stream information");
    }
    stream_index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_index < 0) {
        SPDLOG_ERROR("Failed to find a video stream.");
        fail_open(reopening, "Failed to find a video stream");
    }
    // The stream belongs to input and is cleared together with it in release.
    stream = input->streams[stream_index];
    const AVRational rate = stream->avg_frame_rate;
    // 30000/1001 gives about 29.97; a zero numerator or denominator gives -1, which dump refuses
    // as an unknown rate.
    fps = rate.num > 0 && rate.den > 0 ? static_cast<float>(rate.num) / static_cast<float>(rate.den) : -1.0f;
    // The hardware decoders place their pictures on this decoder's device.
    if (tqcodec_decoder_name(stream->codecpar->codec_id) != nullptr) options.set("velmar_idx", tpu_id);
    // The same dictionary, already reduced by the demuxer, goes to the codec; what remains after
    // both steps is passed to report_unused_options.
    ret = codec.open(stream->codecpar, options.get());
    // The missing-decoder case is checked first so that its message differs from other codec
    // failures.
    if (ret == AVERROR_DECODER_NOT_FOUND) {
        SPDLOG_ERROR("Failed to find codec.");
        fail_open(reopening, "Failed to find codec");
    }
    if (ret < 0) {
        SPDLOG_ERROR("Failed to open codec");
        fail_open(reopening, "Failed to open codec");
    }
    report_unused_options(*options.get(), options_set_by_user());
    // The frame size comes from the opened codec, not from the stream parameters.
    height = codec.context()->height;
    width = codec.context()->width;
    packet.reset(av_packet_alloc());
    // A failed packet allocation is reported as a codec failure.
    if (!packet) fail_open(reopening, "Failed to open codec");
    opened = true;
}

// release clears network and still, so both are worked out from the path again; failures returns
// to 0 only when open succeeds, because a throw skips that line.
void Decoder::Decoder_CC::reopen() {
    release();
    if (is_still_picture(path)) {
        opened = true;
        still = true;
        return;
    }
    network = starts_with(path, "rtsp:");
    open(true);
    failures = 0;
}

// Disables the dump before the stream it was enabled with is freed, then frees the packet, codec
// and input in that order. pts, dts, pictures_lost, failures, network_options and switches keep
// their values.
void Decoder::Decoder_CC::release() {
    if (dump) dump->disable();
    if (m1) {
        spdlog::trace("Decoder_CC::release() m1 != nullptr, and reset()");
        m1.reset();
    }
    packet.reset();
    codec.close();
    input.reset();
    stream = nullptr;
    fps = -1;
    stream_index = -1;
    frame_count = 0;
    got_picture = 0;
    height = 0;
    width = 0;
    handle = nullptr;
    opened = false;
    network = false;
    still = false;
    end_of_input = false;
    draining = false;
}

}  // namespace kova
