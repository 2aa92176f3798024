#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kova {

// True when `text` begins with `prefix`.
inline bool string_start_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace kova

namespace kova::encoder {

enum class OutputKind { kFile, kRtsp, kRtmp };

// Sorts an output name: "rtsp://" and "rtmp://" pushes, or a local file. Any other scheme
// (a name whose part before the first ':' is a scheme name and holds no '/') is refused:
// false with `message` set to the error text.
bool classify_output(const std::string& path, OutputKind* kind, std::string* message);

// The name FFmpeg opens: local files go through the file protocol so that no part of a file
// name is read as another protocol.
std::string io_url(const std::string& path, OutputKind kind);


// Interrupt callback of network outputs: each blocking call gives up once its own deadline has
// passed, and closing sets one deadline for all that is left (queued frames, flush, trailer), so
// a stalled peer can hang neither the writer nor release and the destructor.
class NetworkDeadline {
public:
    static constexpr int64_t kTimeoutUs = 5 * 1000 * 1000;

    // The next blocking call gives up kTimeoutUs from now.
    void arm();
    void disarm() { call_deadline_us_ = 0; }
    // Every call from now on gives up kTimeoutUs from now at the latest.
    void close_within();
    bool closing_expired() const;
    // A new session: no closing deadline.
    void reset();
    static int expired(void* self);

private:
    std::atomic<int64_t> call_deadline_us_{0};
    std::atomic<int64_t> close_deadline_us_{0};
};

}  // namespace kova::encoder
