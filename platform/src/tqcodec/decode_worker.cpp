#include "decode_worker.h"

#include <cerrno>

namespace tqcodec {

DecodeWorker::DecodeWorker(AVCodecContext* context, DevicePictureWriter* writer, int look_ahead, int max_pictures)
    : context_(context),
      writer_(writer),
      look_ahead_(look_ahead < 0 ? 0 : static_cast<size_t>(look_ahead)),
      max_pictures_(max_pictures < 1 ? 1 : static_cast<size_t>(max_pictures)),
      picture_(av_frame_alloc()),
      thread_([this] { run(); }) {}

DecodeWorker::~DecodeWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (AVPacket* p : input_) av_packet_free(&p);
    for (Decoded& d : output_) av_frame_free(&d.picture);
    av_frame_free(&picture_);
}

int DecodeWorker::send(const AVPacket* packet) {
    AVPacket* copy = nullptr;
    if (packet != nullptr) {
        copy = av_packet_alloc();
        if (copy == nullptr || av_packet_ref(copy, packet) < 0) {
            av_packet_free(&copy);
            return AVERROR(ENOMEM);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (drain_) {
            av_packet_free(&copy);
            return AVERROR_EOF;
        }
        if (copy != nullptr) {
            input_.push_back(copy);
        } else {
            drain_ = true;
        }
    }
    changed_.notify_all();
    return 0;
}

int DecodeWorker::receive(AVFrame* frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!output_.empty()) {
            Decoded ready = output_.front();
            output_.pop_front();
            lock.unlock();
            changed_.notify_all();
            const int status = writer_->write(ready.picture, ready.coded_width, ready.coded_height, frame);
            av_frame_free(&ready.picture);
            return status;
        }
        if (error_ != 0) {
            const int error = error_;
            error_ = 0;
            return error;
        }
        if (drained_) return AVERROR_EOF;
        const size_t pending = input_.size() + (busy_ ? 1 : 0);
        if (!drain_ && (pending == 0 || pending < look_ahead_)) return AVERROR(EAGAIN);
        changed_.wait(lock);
    }
}

void DecodeWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !input_.empty() || (drain_ && !drained_ && !busy_); });
        if (stop_) return;
        AVPacket* packet = nullptr;
        if (!input_.empty()) {
            packet = input_.front();
            input_.pop_front();
        }
        busy_ = true;
        lock.unlock();
        decode(packet);
        av_packet_free(&packet);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void DecodeWorker::decode(AVPacket* packet) {
    // A packet the codec refuses (broken data) is dropped, as a decode error of one packet; a
    // picture dropped for want of device memory is reported.
    int ret = avcodec_send_packet(context_, packet);
    const bool draining = packet == nullptr;
    for (;;) {
        ret = avcodec_receive_frame(context_, picture_);
        if (const int buffer_error = writer_->take_decode_error(); buffer_error != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_ == 0) error_ = buffer_error;
            changed_.notify_all();
        }
        if (ret == AVERROR(EAGAIN)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (ret == AVERROR_EOF || (ret < 0 && draining)) {
            drained_ = true;
            changed_.notify_all();
            return;
        }
        if (ret < 0) continue;
        AVFrame* decoded = av_frame_alloc();
        if (decoded == nullptr) {
            error_ = AVERROR(ENOMEM);
        } else {
            av_frame_move_ref(decoded, picture_);
        }
        av_frame_unref(picture_);
        changed_.wait(lock, [this] { return stop_ || output_.size() < max_pictures_; });
        if (decoded != nullptr) output_.push_back({decoded, context_->coded_width, context_->coded_height});
        changed_.notify_all();
        if (stop_) return;
    }
}

}  // namespace tqcodec
