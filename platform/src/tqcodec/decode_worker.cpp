/*
 * Runs an FFmpeg decoder on a thread of its own between two queues guarded by mutex_ and changed_.
 * send queues packet references, run takes them one at a time for decode to feed to the codec, and
 * receive hands out decoded pictures through the writer, then loss reports, then end of stream.
 * Packets are numbered on the way in, and losses_ decides from those numbers and from buffer
 * failures which pictures are whole.
 */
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
    // Both run's wait and decode's wait for room return on stop_, letting the thread reach join.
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
            // The writer runs unlocked so decoding goes on meanwhile; the notify wakes a decode
            // waiting for room in output_.
            lock.unlock();
            changed_.notify_all();
            const int status = writer_->write(ready.picture, ready.coded_width, ready.coded_height, frame);
            av_frame_free(&ready.picture);
            return status;
        }
        if (!reports_.empty()) {
            const int error = reports_.front();
            reports_.pop_front();
            return error;
        }
        if (drained_) return AVERROR_EOF;
        const size_t pending = input_.size() + (busy_ ? 1 : 0);
        // Input is wanted when nothing is pending or fewer than look_ahead_ packets are: with
        // look-ahead 3, one packet queued and one decoding give 2 < 3 and EAGAIN; with 0 only an
        // idle worker asks. While draining it waits for a picture, a report or the end.
        if (!drain_ && (pending == 0 || pending < look_ahead_)) return AVERROR(EAGAIN);
        changed_.wait(lock);
    }
}

void DecodeWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Wakes for a packet, an unfinished drain, or stop; with the queue empty during a drain,
        // decode gets null, which flushes the codec.
        changed_.wait(lock, [this] { return stop_ || !input_.empty() || (drain_ && !drained_ && !busy_); });
        if (stop_) return;
        AVPacket* packet = nullptr;
        if (!input_.empty()) {
            packet = input_.front();
            input_.pop_front();
        }
        // Keeps the packet counted as pending in receive while it decodes unlocked.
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
    // A packet the codec refuses (broken data) costs its picture, as a decode error of one packet.
    if (packet != nullptr) number(packet);
    avcodec_send_packet(context_, packet);
    for (;;) {
        const int ret = avcodec_receive_frame(context_, picture_);
        // Checked after every call, since buffer requests and their failures happen inside the
        // codec's calls.
        note_allocation_failures();
        if (ret == AVERROR(EAGAIN)) return;
        if (ret == AVERROR_EOF) {
            // The count losses_ gives at the drain's end is reported as that many undecodable
            // pictures.
            report(losses_.drained(), AVERROR_INVALIDDATA);
            std::lock_guard<std::mutex> lock(mutex_);
            drained_ = true;
            changed_.notify_all();
            return;
        }
        // One picture's error, draining or not: the pictures behind it still come (the codec
        // ends a drain that keeps failing by itself).
        if (ret < 0) continue;
        int lost_now = 0;
        const bool whole = losses_.whole(picture_->reordered_opaque, picture_->pts, picture_->key_frame != 0, &lost_now);
        report(lost_now, AVERROR_INVALIDDATA);
        if (!whole) {
            av_frame_unref(picture_);
            continue;
        }
        picture_->reordered_opaque = 0;  // the number was ours
        std::unique_lock<std::mutex> lock(mutex_);
        AVFrame* decoded = av_frame_alloc();
        if (decoded == nullptr) {
            // mutex_ is already held here, so the error is queued directly instead of through
            // report.
            reports_.push_back(AVERROR(ENOMEM));
        } else {
            av_frame_move_ref(decoded, picture_);
        }
        av_frame_unref(picture_);
        // At most max_pictures_ decoded pictures wait; this thread blocks until receive takes one
        // or stop_ is set.
        changed_.wait(lock, [this] { return stop_ || output_.size() < max_pictures_; });
        // The coded size is read now, before later packets can change it; a picture queued at stop
        // is freed by the destructor.
        if (decoded != nullptr) output_.push_back({decoded, context_->coded_width, context_->coded_height});
        changed_.notify_all();
        if (stop_) return;
    }
}

void DecodeWorker::number(const AVPacket* packet) {
    const int64_t number = next_number_++;
    // The codec hands this number to the picture's buffer request and out with the picture.
    context_->reordered_opaque = number;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // A non-key packet is expected to give a picture unless skip_frame is at AVDISCARD_NONKEY or
    // above.
    const bool expected = key || context_->skip_frame < AVDISCARD_NONKEY;
    report(losses_.sent(number, key, packet->pts, expected), AVERROR_INVALIDDATA);
}

void DecodeWorker::note_allocation_failures() {
    writer_->take_decode_failures(&failures_);
    // Each failed picture's number goes to the losses, and the count they return is reported with
    // that failure's own status.
    for (const DecodeBuffers::Failure& failure : failures_) report(losses_.lost(failure.picture), failure.status);
}

void DecodeWorker::report(int count, int error) {
    if (count <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.insert(reports_.end(), static_cast<size_t>(count), error);
    }
    changed_.notify_all();
}

}  // namespace tqcodec
