#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ffmpeg_ptr.h"
#include "internal/bounded_queue.h"
#include "internal/worker.h"

namespace kova {

// What a dump writes: the cached packets (own references, oldest first) and the stream they came from.
struct DumpJob {
    std::vector<ff::PacketPtr> packets;
    std::shared_ptr<const AVCodecParameters> parameters;
    AVRational time_base{0, 1};
    int fps = 0;
    std::string path;
};

// Writes a dump job to its file; false (after logging why) when nothing was written.
bool write_dump(DumpJob& job);

// The packet cache of one decoder and the writer of its dumps. The reading thread caches packets
// and counts frames; a dump request waits (without a thread) until the frame count reaches its
// end, then the cache is copied (references only) to the writer thread. Thread-safe.
class StreamDump {
public:
    StreamDump();
    // Drops pending requests, writes what was already handed to the writer, joins it.
    ~StreamDump();
    StreamDump(const StreamDump&) = delete;
    StreamDump& operator=(const StreamDump&) = delete;

    // Caches the last `limit` packets of `stream`; false (caching off) for codecs other than
    // H.264/H.265 or a limit below 1.
    bool enable(int limit, const AVStream* stream);
    // Caching off, cache emptied, pending requests dropped.
    void disable();
    int limit() const;

    // Reading thread: one video packet read / the decoded-frame count after a frame.
    void put(const AVPacket* packet);
    void frame_decoded(int64_t count);

    // Writes the cache to `path` once the count reaches count_now + post_frames.
    void request(int fps, int64_t post_frames, const std::string& path, int64_t count_now);

private:
    struct Pending {
        int64_t target;
        DumpJob job;
    };
    void hand_over(DumpJob&& job);

    mutable std::mutex mutex_;
    bool enabled_ = false;
    int limit_ = 1000;
    std::deque<ff::PacketPtr> cache_;
    std::shared_ptr<const AVCodecParameters> parameters_;
    AVRational time_base_{0, 1};
    std::vector<Pending> pending_;

    detail::BoundedQueue<DumpJob> jobs_;
    detail::Worker writer_;  // after its queue: stopped first
};

}  // namespace kova
