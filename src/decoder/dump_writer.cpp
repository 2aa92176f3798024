// Writing a dump job: raw elementary stream or any container FFmpeg picks by the file name.
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/bsf.h>
}

#include <spdlog/spdlog.h>

#include "decoder/stream_dump.h"

namespace kova {

namespace {

// Deleters that let unique_ptr free a filter, close a file and free an output context on every
// return path.
struct BsfFree {
    void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        // pb is closed only for formats that open a file of their own; AVFMT_NOFILE formats have
        // none to close.
        if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// This is a substring match anywhere in the path, so a name such as out.h265.mkv is written raw
// too.
bool is_raw_path(const std::string& path) {
    return contains(path, ".h265") || contains(path, ".H265") || contains(path, ".h264") || contains(path, ".H264");
}

// Drops packets before the first key packet; false when none is left.
bool start_at_key_packet(DumpJob& job) {
    // An empty list passes: nothing is dropped, and true is returned.
    size_t first = 0;
    while (first < job.packets.size() && !(job.packets[first]->flags & AV_PKT_FLAG_KEY)) ++first;
    if (first == job.packets.size() && !job.packets.empty()) {
        SPDLOG_ERROR("video-dump cache queue does not contain any key frame, maybe gop is too large, needs longer "
                     "dump length. {},{}",
                     __FILE__, __LINE__);
        return false;
    }
    if (first > 0) {
        SPDLOG_WARN("dump pre seconds does not contain key frame, the video duration will be shorter than expected. "
                    "{},{}",
                    __FILE__, __LINE__);
    }
    // Everything before the first key packet is erased, so the dump starts where a decoder can
    // begin.
    job.packets.erase(job.packets.begin(), job.packets.begin() + static_cast<long>(first));
    return true;
}

// Length-prefixed (MP4/MKV/FLV) packets become Annex-B; a stream already in Annex-B stays as it is.
std::unique_ptr<AVBSFContext, BsfFree> annex_b_filter(const DumpJob& job) {
    const AVCodecParameters* par = job.parameters.get();
    // avcC/hvcC configuration records begin with version byte 1, which marks length-prefixed
    // packets. Otherwise nullptr is returned, and packets are written unchanged.
    if (par == nullptr || par->extradata_size < 1 || par->extradata[0] != 1) return nullptr;
    const char* name = par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(av_bsf_get_by_name(name), &raw) < 0) return nullptr;
    std::unique_ptr<AVBSFContext, BsfFree> bsf(raw);
    // The filter must get the input parameters and time base before av_bsf_init.
    avcodec_parameters_copy(bsf->par_in, par);
    bsf->time_base_in = job.time_base;
    if (av_bsf_init(bsf.get()) < 0) return nullptr;
    return bsf;
}

bool write_raw(DumpJob& job) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(job.path.c_str(), "wb+"));
    if (!file) {
        SPDLOG_ERROR("Could not open output file {} {},{}", job.path, __FILE__, __LINE__);
        return false;
    }
    auto bsf = annex_b_filter(job);
    ff::PacketPtr out(av_packet_alloc());
    // A packet counts as written only when every one of its bytes reached the file.
    auto write_packet = [&](const AVPacket* p) {
        return std::fwrite(p->data, 1, static_cast<size_t>(p->size), file.get()) == static_cast<size_t>(p->size);
    };
    for (ff::PacketPtr& packet : job.packets) {
        if (!bsf) {
            if (!write_packet(packet.get())) return false;
            continue;
        }
        // Each packet is sent and then every ready output is drained; out is unreferenced after
        // each write so it can be reused.
        if (av_bsf_send_packet(bsf.get(), packet.get()) < 0) return false;
        while (av_bsf_receive_packet(bsf.get(), out.get()) == 0) {
            const bool written = write_packet(out.get());
            av_packet_unref(out.get());
            if (!written) return false;
        }
    }
    return true;
}

bool write_muxed(DumpJob& job) {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, nullptr, job.path.c_str());
    // A container whose default has no video codec cannot take the stream, so the context is freed
    // by hand, as the owning pointer does not exist yet.
    if (raw == nullptr || raw->oformat->video_codec == AV_CODEC_ID_NONE) {
        if (raw != nullptr) avformat_free_context(raw);
        SPDLOG_ERROR("Unable to assign encoder automatically by file name. {},{}", __FILE__, __LINE__);
        return false;
    }
    std::unique_ptr<AVFormatContext, OutputFree> output(raw);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr) {
        SPDLOG_ERROR("Faild allocating output stream {},{}", __FILE__, __LINE__);
        return false;
    }
    if (job.parameters == nullptr || avcodec_parameters_copy(stream->codecpar, job.parameters.get()) < 0) {
        SPDLOG_ERROR("Failed to copy context from input to output stream codec context {},{}", __FILE__, __LINE__);
        return false;
    }
    // A zero codec tag lets the muxer pick the tag its container uses.
    stream->codecpar->codec_tag = 0;
    stream->time_base = job.time_base;
    if (!(output->oformat->flags & AVFMT_NOFILE) && avio_open(&output->pb, job.path.c_str(), AVIO_FLAG_WRITE) < 0) {
        SPDLOG_ERROR("Could not open output URL {},{}", __FILE__, __LINE__);
        return false;
    }
    if (avformat_write_header(output.get(), nullptr) < 0) {
        SPDLOG_ERROR("Error occurred when opening output URL {},{}", __FILE__, __LINE__);
        return false;
    }
    // Nearest rounding; PASS_MINMAX carries INT64_MIN and INT64_MAX through unchanged.
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const AVRational frame_time{1, job.fps > 0 ? job.fps : 25};
    int64_t untimed = 0;
    for (ff::PacketPtr& packet : job.packets) {
        AVPacket* p = packet.get();
        if (p->pts == AV_NOPTS_VALUE) {
            // stream->time_base is read after avformat_write_header, which may have replaced the
            // requested one. For example, at fps 25 and 1/90000, the n-th untimed packet gets pts
            // n*3600 and duration 3600.
            p->pts = p->dts = av_rescale_q_rnd(untimed++, frame_time, stream->time_base, rounding);
            p->duration = av_rescale_q(1, frame_time, stream->time_base);
        } else {
            p->pts = av_rescale_q_rnd(p->pts, job.time_base, stream->time_base, rounding);
            p->dts = av_rescale_q_rnd(p->dts, job.time_base, stream->time_base, rounding);
            p->duration = av_rescale_q(p->duration, job.time_base, stream->time_base);
        }
        p->stream_index = 0;
        p->pos = -1;
        // Muxing stops at the first failed packet, and the trailer is still written.
        if (av_interleaved_write_frame(output.get(), p) < 0) {
            SPDLOG_ERROR("Error muxing a packet into {} {},{}", job.path, __FILE__, __LINE__);
            break;
        }
    }
    av_write_trailer(output.get());
    return true;
}

}  // namespace

bool write_dump(DumpJob& job) {
    // One failed dump must not stop the writer for the next ones.
    try {
        // A list with only non-key packets writes nothing.
        if (!start_at_key_packet(job)) return false;
        return is_raw_path(job.path) ? write_raw(job) : write_muxed(job);
    } catch (const std::exception& error) {
        SPDLOG_ERROR("video dump to {} failed: {} {},{}", job.path, error.what(), __FILE__, __LINE__);
        return false;
    }
}

}  // namespace kova
