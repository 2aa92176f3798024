/*
 * Keeps a rolling cache of one stream's recent packets and turns dump requests into jobs for a
 * background writer. The reading thread calls put for each packet, which keeps at most `limit_`
 * references and drops the oldest, and calls frame_decoded after each frame. request records a
 * target frame count and checks it at once. When the count reaches a target, frame_decoded copies
 * the cache's references into that job under the mutex, then pushes the job to the bounded queue.
 * The writer thread pops from that queue and passes each job to write_dump. put caches nothing
 * until enable succeeds.
 */
#include "decoder/stream_dump.h"

#include <spdlog/spdlog.h>

namespace kova {

namespace {

// Capacity of the job queue. A job whose push does not report `pushed` is dropped and logged in
// hand_over.
constexpr size_t kQueuedDumps = 8;

// A new packet that shares the source's data through av_packet_ref. It is null on any failure, and
// callers then skip that packet.
ff::PacketPtr new_reference(const AVPacket* packet) {
    ff::PacketPtr copy(av_packet_alloc());
    if (copy && av_packet_ref(copy.get(), packet) < 0) copy.reset();
    return copy;
}

// A deep copy held by a shared_ptr whose deleter calls avcodec_parameters_free, so every job made
// from one enable shares it.
std::shared_ptr<const AVCodecParameters> copy_parameters(const AVCodecParameters* source) {
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (copy == nullptr || avcodec_parameters_copy(copy, source) < 0) {
        avcodec_parameters_free(&copy);
        return nullptr;
    }
    return std::shared_ptr<const AVCodecParameters>(copy, [](const AVCodecParameters* p) {
        auto* owned = const_cast<AVCodecParameters*>(p);
        avcodec_parameters_free(&owned);
    });
}

}  // namespace

StreamDump::StreamDump()
    : jobs_(kQueuedDumps),
      // Dumps already handed over are still written when the decoder goes.
      writer_([this] { while (std::optional<DumpJob> job = jobs_.pop()) write_dump(*job); }, jobs_, jobs_,
              detail::CloseMode::drain) {}

StreamDump::~StreamDump() { disable(); }

bool StreamDump::enable(int limit, const AVStream* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    const AVCodecID id = stream->codecpar->codec_id;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) {
        SPDLOG_ERROR("decoder video dump only support h264 and h265 {},{}", __FILE__, __LINE__);
        enabled_ = false;
        return false;
    }
    if (limit < 1) {
        SPDLOG_ERROR("video dump needs a cache of at least one packet, got {} {},{}", limit, __FILE__, __LINE__);
        enabled_ = false;
        return false;
    }
    parameters_ = copy_parameters(stream->codecpar);
    time_base_ = stream->time_base;
    // Caching turns on only if the parameter copy succeeded.
    enabled_ = parameters_ != nullptr;
    return enabled_;
}

void StreamDump::disable() {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    cache_.clear();
    for (const Pending& p : pending_) {
        SPDLOG_WARN("video dump to {} dropped: the decoder was released before its end {},{}", p.job.path, __FILE__,
                    __LINE__);
    }
    pending_.clear();
}

int StreamDump::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void StreamDump::put(const AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    while (!cache_.empty() && cache_.size() >= static_cast<size_t>(limit_)) cache_.pop_front();
    if (ff::PacketPtr copy = new_reference(packet)) cache_.push_back(std::move(copy));
}

void StreamDump::frame_decoded(int64_t count) {
    std::vector<DumpJob> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Not yet due. A request made at count 100 with post_frames 50 has target 150 and is
            // handed over when frame_decoded(150) or later runs.
            if (count < it->target) {
                ++it;
                continue;
            }
            for (const ff::PacketPtr& packet : cache_) {
                if (ff::PacketPtr copy = new_reference(packet.get())) it->job.packets.push_back(std::move(copy));
            }
            due.push_back(std::move(it->job));
            it = pending_.erase(it);
        }
    }
    // Pushed after the lock is released, so the push never runs while mutex_ is held.
    for (DumpJob& job : due) hand_over(std::move(job));
}

void StreamDump::request(int fps, int64_t post_frames, const std::string& path, int64_t count_now) {
    Pending pending{count_now + post_frames, DumpJob{}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.job.parameters = parameters_;
        pending.job.time_base = time_base_;
        pending.job.fps = fps;
        pending.job.path = path;
        pending_.push_back(std::move(pending));
    }
    // Checked at once, so a request with post_frames 0 is handed over during this call.
    frame_decoded(count_now);
}

void StreamDump::hand_over(DumpJob&& job) {
    const std::string path = job.path;
    if (jobs_.push(std::move(job)) != detail::PushResult::pushed) {
        SPDLOG_ERROR("video dump to {} dropped: the writer has stopped", path);
    }
}

}  // namespace kova
