/*
 * Keeps a map of video channels, each a ChannelDecoder shared through shared_ptr and keyed by an
 * index that only grows, and sends every public call to the channel with that index.
 * channels_mutex guards the map and the settings that new channels copy. It is held only for
 * lookups and map changes, never while a channel is built, read or destroyed. Lookups hand back a
 * shared_ptr copy, so a channel deleted meanwhile lives until the call using it returns.
 */
#include "cvwrapper/multi_decoder.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include <stdexcept>

#include "internal/url_redaction.h"
#include "decoder_multi/channel_decoder.h"
#include "kova/status.h"

namespace kova {

namespace {

// Lets only one thread write a log line at a time.
std::mutex md_print_flag_;

}  // namespace

void PrintThreadLog_Decoder(std::string file, int line, std::string text) {
    std::lock_guard<std::mutex> lock(md_print_flag_);
    // The thread id is printed as an unsigned long; it tells threads of this process apart.
    spdlog::info("# File[{}:{}], Thread[{}], {}", file, line, static_cast<unsigned long>(pthread_self()), text);
}

class MultiDecoder::MultiDecoder_CC {
public:
    using Channel = std::shared_ptr<ChannelDecoder>;

    MultiDecoder_CC(int queue_size_, int tpu_id_, int discard_mode_)
        : queue_size(queue_size_), tpu_id(tpu_id_), discard_mode(discard_mode_) {}

    ~MultiDecoder_CC() {
        std::map<int, Channel> all;
        {
            std::lock_guard<std::mutex> lock(channels_mutex);
            // Swapping empties the map under the lock, so later lookups find nothing while the
            // channels are destroyed one by one.
            all.swap(channels);
        }
        // Outside the lock: a channel joins its thread while other calls may still look it up.
        for (auto& [idx, channel] : all) {
            SPDLOG_INFO("Start delete channel {}", idx);
            channel.reset();
            SPDLOG_INFO("End delete channel {}", idx);
        }
    }

    int add_channel(const std::string& file_path, int frame_skip_num, int loop_num) {
        ChannelSettings settings;
        int next = 0;
        {
            std::lock_guard<std::mutex> lock(channels_mutex);
            // Copied under the lock, so a concurrent set_read_timeout or set_local_flag is seen
            // either wholly or not at all.
            settings = {tpu_id, queue_size, frame_skip_num, read_timeout, discard_mode, local_flag, loop_num};
            next = last_channel_idx + 1;
        }
        // The channel is built outside the lock, and its index is claimed only afterwards, so
        // concurrent adds each get a distinct index.
        auto channel = std::make_shared<ChannelDecoder>(file_path, next, settings);
        int idx = 0;
        {
            std::lock_guard<std::mutex> lock(channels_mutex);
            idx = ++last_channel_idx;
            channels[idx] = channel;
        }
        // The path goes through redact_url before it is logged.
        SPDLOG_INFO("Add video: {}, channel index: {}", redact_url(file_path), idx);
        return idx;
    }

    // An unknown index logs and returns 1. The removed channel is released when `removed` leaves
    // scope, after the lock; if a reader still holds a copy, it goes when that call ends.
    int del_channel(int channel_idx) {
        Channel removed;
        {
            std::lock_guard<std::mutex> lock(channels_mutex);
            auto it = channels.find(channel_idx);
            if (it == channels.end()) return not_found(channel_idx, 1);
            removed = std::move(it->second);
            channels.erase(it);
        }
        return 0;
    }

    // The channel, shared so that a concurrent deletion cannot free it under the caller.
    Channel find(int channel_idx) const {
        std::lock_guard<std::mutex> lock(channels_mutex);
        auto it = channels.find(channel_idx);
        if (it == channels.end()) {
            SPDLOG_INFO("Can not found channel: {}", channel_idx);
            return nullptr;
        }
        return it->second;
    }

    // Unlike find, std::map::at throws std::out_of_range for an unknown index; the status and
    // end-of-file queries use it.
    Channel at(int channel_idx) const {
        std::lock_guard<std::mutex> lock(channels_mutex);
        return channels.at(channel_idx);
    }

    template <typename T>
    static T not_found(int channel_idx, T value) {
        SPDLOG_INFO("Can not found channel: {}", channel_idx);
        return value;
    }

    int read_timeout = 10;
    int queue_size;
    int tpu_id;
    int discard_mode;
    // Starts at -1, so the first channel gets 0; a deleted index is never given out again.
    int last_channel_idx = -1;
    std::map<int, Channel> channels;
    mutable std::mutex channels_mutex;
    bool local_flag = false;
};

MultiDecoder::MultiDecoder(int queue_size, int tpu_id, int discard_mode)
    : _impl(std::make_unique<MultiDecoder_CC>(queue_size, tpu_id, discard_mode)) {}

MultiDecoder::~MultiDecoder() = default;

int MultiDecoder::add_channel(const std::string& file_path, int frame_skip_num) {
    return add_channel(file_path, frame_skip_num, -1);
}

int MultiDecoder::add_channel(const std::string& file_path, int frame_skip_num, int loop_num) {
    return _impl->add_channel(file_path, frame_skip_num, loop_num);
}

int MultiDecoder::del_channel(int channel_idx) { return _impl->del_channel(channel_idx); }

int MultiDecoder::read(int channel_idx, TQImage& image, int read_mode) {
    auto channel = _impl->find(channel_idx);
    // -1 for an unknown channel, otherwise the channel's own code.
    return channel ? channel->read(image, read_mode) : -1;
}

TQImage MultiDecoder::read(int channel_idx) {
    TQImage image;
    // Reads in mode 1; the result code is not passed on to the caller.
    read(channel_idx, image, 1);
    return image;
}

int MultiDecoder::read_(int channel_idx, tq_image& image, int read_mode) {
    TQImage frame;
    const int ret = read(channel_idx, frame, read_mode);
    if (ret != 0) return ret;
    // The caller gets a descriptor with device memory of its own (freed by tq_image_destroy).
    Handle handle = frame.get_handle();
    tq_image copy{};
    tq_image src = frame.data();
    // Each step runs only after the previous one returned 0; any failure destroys a created copy
    // and returns KOVA_ERR_DECODER_READ_MULTI.
    if (tq_image_create(handle.data(), src.height, src.width, src.image_format, src.data_type, &copy, nullptr) != 0 ||
        tq_image_alloc_dev_mem(copy, 1) != 0 || tqcv_width_align(handle.data(), src, copy) != 0) {
        if (copy.image_private != nullptr) tq_image_destroy(copy);
        SPDLOG_ERROR("Channel {}: the frame could not be handed out as a descriptor", channel_idx);
        return KOVA_ERR_DECODER_READ_MULTI;
    }
    // The frame's own image is released with `frame` on return, so the caller holds only the copy.
    image = copy;
    return 0;
}

tq_image MultiDecoder::read_(int channel_idx) {
    tq_image image{};
    // Mode 0, unlike the TQImage overload; a failed read returns the zero-initialised descriptor.
    read_(channel_idx, image, 0);
    return image;
}

DecoderStatus MultiDecoder::get_channel_status(int channel_idx) const {
    return _impl->at(channel_idx)->get_decoder_status();
}

bool MultiDecoder::is_channel_eof(int channel_idx) const { return _impl->at(channel_idx)->is_eof(); }

// Unknown channels give 0 drops, 1.0 fps, code 1 from clear_queue and reconnect, and an empty
// shape.
size_t MultiDecoder::get_drop_num(int channel_idx) {
    auto channel = _impl->find(channel_idx);
    return channel ? channel->get_drop_num() : 0;
}

void MultiDecoder::reset_drop_num(int channel_idx) {
    if (auto channel = _impl->find(channel_idx)) channel->reset_drop_num();
}

float MultiDecoder::get_channel_fps(int channel_idx) {
    auto channel = _impl->find(channel_idx);
    return channel ? channel->get_fps() : 1.0f;
}

int MultiDecoder::clear_queue(int channel_idx) {
    auto channel = _impl->find(channel_idx);
    return channel ? channel->clear_queue() : 1;
}

int MultiDecoder::reconnect(int channel_idx) {
    auto channel = _impl->find(channel_idx);
    return channel ? channel->reconnect() : 1;
}

std::vector<int> MultiDecoder::get_frame_shape(int channel_idx) {
    auto channel = _impl->find(channel_idx);
    return channel ? channel->get_frame_shape() : std::vector<int>{};
}

// Only add_channel reads it, so only channels added afterwards use the new timeout.
void MultiDecoder::set_read_timeout(int seconds) {
    std::lock_guard<std::mutex> lock(_impl->channels_mutex);
    _impl->read_timeout = seconds;
}

void MultiDecoder::set_local_flag(bool flag) {
    std::lock_guard<std::mutex> lock(_impl->channels_mutex);
    _impl->local_flag = flag;
}

}  // namespace kova
