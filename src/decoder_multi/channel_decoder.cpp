/*
 * Runs one input's decoding on its own thread and hands frames to consumers through a bounded
 * queue. The constructor opens the decoder, which throws on failure, then starts decoder_thread.
 * That thread reads under decoder_mutex, skips frame_skip_num frames between deliveries, and
 * offers the rest to the queue. Read failures either pass, up to a limit in a row, or go to
 * handle_read_failure, which counts loops, backs off and reconnects, or closes the channel. stop
 * sets the signal the loop checks and closes the queue; the destructor joins the thread before
 * freeing the decoder.
 */
#include "decoder_multi/channel_decoder.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "cvwrapper/multi_decoder.h"
#include "decoder/decoder_cc.h"
#include "internal/url_redaction.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

// The backoff doubles from here up to the cap: 20, 40, 80, 160, 320, 640, 1280, then 2000 ms.
constexpr int kFirstBackoffMs = 20;
// Passing failures in a row after which the decoder is taken as broken and reopened.
constexpr int kPassingFailuresInARow = 20;
constexpr int kMaxBackoffMs = 2000;

// Throws when the decoder did not open, so the channel's constructor fails before any thread
// starts.
std::unique_ptr<Decoder> open_decoder(const std::string& file_path, int tpu_id) {
    auto decoder = std::make_unique<Decoder>(file_path, true, tpu_id);
    if (!decoder->is_opened()) {
        SPDLOG_ERROR("Decoder failed! file_path:{}, tpu_id:{}!", redact_url(file_path), tpu_id);
        throw KovaDecoderError("invalid argument");
    }
    return decoder;
}

}  // namespace

ChannelDecoder::ChannelDecoder(const std::string& file_path, int channel_idx_, const ChannelSettings& settings_)
    : settings(settings_),
      channel_idx(channel_idx_),
      queue(settings_.queue_size),
      decoder(open_decoder(file_path, settings_.tpu_id)) {
    status = OPENED;
    // Started last, after every member above is initialised, because the thread uses them at once.
    thread = std::thread(&ChannelDecoder::decoder_thread, this);
}

ChannelDecoder::~ChannelDecoder() {
    SPDLOG_INFO("Channel-{},Set Stop Flag!", channel_idx);
    stop();
    SPDLOG_INFO("Channel-{},Wait Thread Finshed: {}!", channel_idx, true);
    // The thread is joined before the decoder is freed, because the thread reads through it.
    if (thread.joinable()) thread.join();
    SPDLOG_INFO("Channel-{},End Thread Finshed!", channel_idx);
    SPDLOG_INFO("Channel-{},Start delete decoder_!", channel_idx);
    decoder.reset();
    SPDLOG_INFO("Channel-{},End delete decoder_!", channel_idx);
    SPDLOG_INFO("Channel-{},All end!", channel_idx);
}

void ChannelDecoder::stop() {
    stop_signal.stop();
    queue.close();
}

int ChannelDecoder::set_decoder_status(DecoderStatus value) {
    // The range check relies on the enum's order, from NONE to CLOSED.
    if (value < NONE || value > CLOSED) return KOVA_ERR_DECODER_BASIC;
    status = value;
    return 0;
}

bool ChannelDecoder::is_eof() {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    return decoder->is_eof();
}

float ChannelDecoder::get_fps() {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    return decoder->get_fps();
}

std::vector<int> ChannelDecoder::get_frame_shape() {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    return decoder->get_frame_shape();
}

int ChannelDecoder::reconnect() {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    drop_num = 0;
    return decoder->reconnect();
}

void ChannelDecoder::close_channel() {
    status = CLOSED;
    stop();
}

// A full queue drops a frame, the new one or (discard mode) the oldest, and counts it.
void ChannelDecoder::offer(TQImage& image) {
    // A nonzero discard_mode keeps the newest frames; zero keeps the queued ones and drops the
    // incoming frame.
    const auto result = queue.offer(image, settings.discard_mode != 0 ? detail::OnFull::drop_oldest
                                                                     : detail::OnFull::drop_newest);
    if (result == detail::PushResult::dropped_newest || result == detail::PushResult::dropped_oldest) ++drop_num;
}

// The end of the input and every failure of the input itself count toward the loop limit, so a
// broken file is never replayed forever; an endless channel backs off while it keeps failing.
bool ChannelDecoder::handle_read_failure(int ret, bool delivered_since_reopen) {
    const bool eof = is_eof();
    // A negative loop_num means no limit. With loop_num 2, the third failure finds loops_done at 2
    // and ends the channel.
    if (settings.loop_num >= 0 && loops_done >= settings.loop_num) {
        if (eof) {
            SPDLOG_INFO("Channel {} reached EOF, stopping decoder thread", channel_idx);
        } else {
            SPDLOG_ERROR("Channel {} read meet an error, ret = {}; loop limit reached, closing", channel_idx, ret);
        }
        return false;
    }
    if (!eof) SPDLOG_INFO("Channel {} read meet an error, ret = {}", channel_idx, ret);
    ++loops_done;
    // A clean end after delivering frames reconnects at once and resets the backoff. A file that
    // fails each time waits 20 ms, then 40 ms, 80 ms, and so on.
    if (delivered_since_reopen && eof) {
        backoff_ms = 0;
    } else {
        backoff_ms = backoff_ms == 0 ? kFirstBackoffMs : std::min(backoff_ms * 2, kMaxBackoffMs);
        // When pause returns false, the reconnect is skipped and true is returned, and the
        // thread's loop then re-checks the stop signal.
        if (!stop_signal.pause(std::chrono::milliseconds(backoff_ms))) return true;
    }
    try {
        reconnect();
    } catch (...) {
        SPDLOG_ERROR("Channel {} reconnection failed. This channel will be closed.", channel_idx);
        return false;
    }
    SPDLOG_INFO("Try to reconnect channel {} .", channel_idx);
    return true;
}

ChannelDecoder::ReadResult ChannelDecoder::read_frame(Handle& handle, TQImage& image) {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    ReadResult result{0, false};
    try {
        result.status = decoder->read(handle, image);
        // A passing failure is a nonzero status other than the read and open-input errors while
        // the input is not at EOF.
        result.passing = result.status != 0 && result.status != KOVA_ERR_DECODER_READ &&
                         result.status != KOVA_ERR_DECODER_OPEN_INPUT && !decoder->is_eof();
    } catch (const KovaDecoderError& e) {  // reopening the input failed
        SPDLOG_ERROR("Channel {} read failed: {}", channel_idx, e.what());
        result.status = KOVA_ERR_DECODER_READ;
    } catch (const std::exception& e) {  // a hung report of the codec: the next read may go on
        SPDLOG_ERROR("Channel {} read failed: {}", channel_idx, e.what());
        result = {KOVA_ERR_DECODER_READ, true};
    } catch (...) {
        SPDLOG_ERROR("Channel {} read failed", channel_idx);
        result.status = KOVA_ERR_DECODER_READ;
    }
    // pictures_lost is a running total, so only the growth since the last read is added. For
    // example, 7 lost with 5 already counted adds 2. This also runs after an exception.
    const int64_t lost = decoder->_impl->pictures_lost;
    drop_num += static_cast<size_t>(lost - lost_counted);
    lost_counted = lost;
    return result;
}

void ChannelDecoder::decoder_thread() {
    try {
        Handle handle(settings.tpu_id);
        int skipped = 0;
        bool delivered_since_reopen = false;
        int passing_in_a_row = 0;
        while (!stop_signal.stopped()) {
            const double t0 = get_current_time_us();
            TQImage image;
            const ReadResult read = read_frame(handle, image);
            if (read.status != 0) {
                // A failure that cost one picture does not end the input: the next read goes on.
                if (read.passing && ++passing_in_a_row <= kPassingFailuresInARow) continue;
                passing_in_a_row = 0;
                if (!handle_read_failure(read.status, delivered_since_reopen)) close_channel();
                // Cleared so that a failure before the next delivered frame backs off instead of
                // reconnecting at once.
                delivered_since_reopen = false;
                continue;
            }
            passing_in_a_row = 0;
            delivered_since_reopen = true;
            // With frame_skip_num 2, frames go skip, skip, offer, skip, skip, offer.
            if (skipped < settings.frame_skip_num) {
                ++skipped;
            } else {
                offer(image);
                skipped = 0;
            }
            if (settings.local_flag) {
                // Paces the loop to about 39 ms per frame. A read that took 10 ms leaves a 29 ms
                // pause, truncated to whole milliseconds.
                const int rest = static_cast<int>(39.0 - (get_current_time_us() - t0) / 1000.0);
                if (rest > 0) stop_signal.pause(std::chrono::milliseconds(rest));
            }
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Channel {} decoding thread failed: {}", channel_idx, e.what());
        close_channel();
    } catch (...) {
        SPDLOG_ERROR("Channel {} decoding thread failed", channel_idx);
        close_channel();
    }
    SPDLOG_INFO("<<<<<<<<<<<<<<<<<<<<<<<<<<Channel-{},Decoder Thread Finshed!", channel_idx);
}

int ChannelDecoder::read(TQImage& image, int read_mode) {
    // Mode 0 is one pop: 0 when pop returned 0, otherwise 1.
    if (read_mode == 0) return queue.pop(image) == 0 ? 0 : 1;
    // Any result from take_or_end other than 1 is returned at once. A result of 1 leads to a timed
    // wait of read_timeout seconds, and if that wait fails, take_or_end's result is returned.
    if (const int ret = queue.take_or_end(image); ret != 1) return ret;
    const double t0 = get_current_time_us();
    // Stopping closes the queue, which ends the wait; frames queued before are still handed out.
    const int ret = queue.pop_for(image, std::chrono::seconds(settings.read_timeout));
    char text[96];
    std::snprintf(text, sizeof(text), "channel:[%d],Wait: %.2fms.", channel_idx, (get_current_time_us() - t0) / 1000.0);
    PrintThreadLog_Decoder(__FILE__, __LINE__, text);
    return ret == 0 ? 0 : queue.take_or_end(image);
}

}  // namespace kova
