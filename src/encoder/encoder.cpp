// The public encoder: forwards to its implementation; video_write's queueing.

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "encoder/encoder_cc.h"

namespace kova {

Encoder::Encoder() : _impl(std::make_unique<Encoder_CC>()) {}

Encoder::Encoder(const std::string& output_path, int tpu_id, const std::string& enc_fmt, const std::string& pix_fmt,
                 const std::string& enc_params, int cache_buffer_length, int abort_policy)
    : _impl(std::make_unique<Encoder_CC>(output_path, tpu_id, enc_fmt, pix_fmt, enc_params, cache_buffer_length,
                                         abort_policy)) {}

// This overload only takes the handle's device id and delegates to the tpu_id constructor.
Encoder::Encoder(const std::string& output_path, Handle& handle, const std::string& enc_fmt,
                 const std::string& pix_fmt, const std::string& enc_params, int cache_buffer_length,
                 int abort_policy)
    : Encoder(output_path, handle.get_device_id(), enc_fmt, pix_fmt, enc_params, cache_buffer_length, abort_policy) {}

Encoder::~Encoder() = default;

bool Encoder::is_opened() { return _impl->is_opened(); }

int Encoder::video_write(TQImage& image) { return _impl->video_write(image.data()); }

int Encoder::video_write(tq_image& image) { return _impl->video_write(image); }

void Encoder::release() { _impl->release(); }

int Encoder::reconnect() { return _impl->reconnect(); }

int Encoder::Encoder_CC::video_write(tq_image& image) {
    // The pass counts this write until it returns or throws, so a wait_idle on writes_ returns
    // only after the call leaves.
    encoder::CallGate::Pass pass(writes_);
    if (!opened_) {
        SPDLOG_ERROR("kova.Encoder: video_write() on an encoder that is not opened.");
        throw std::runtime_error("Encoder is not opened.");
    }
    // A full queue that the policy will not change is refused before any conversion work.
    const bool full = queue_->size() >= queue_->capacity();
    // Policy 0 refuses with -1 and unknown policies with -4. Policies 1 to 3 go on to enqueue,
    // which applies the policy.
    if (full && abort_policy_ == 0) {
        SPDLOG_ERROR("kova.Encoder: cache queue is full, return now");
        return -1;
    }
    if (full && (abort_policy_ < 0 || abort_policy_ > 3)) {
        SPDLOG_ERROR("kova.Encoder: cache queue is full, but unknown abort policy");
        return -4;
    }
    ff::FramePtr frame(av_frame_alloc());
    // rc starts at 2, so a failed av_frame_alloc is logged and returned as a conversion failure
    // without enqueueing.
    int rc = 2;
    if (frame) {
        SPDLOG_TRACE("kova.Encoder: video_write() tq_image_to_avframe() start");
        rc = tq_image_to_avframe(device_.get(), image, frame.get());
        SPDLOG_TRACE("kova.Encoder: video_write() tq_image_to_avframe() finish, ret: {}", rc);
    }
    if (rc == 0) {
        rc = enqueue(std::move(frame));
    } else {
        SPDLOG_ERROR("kova.Encoder: tq_image_to_avframe failed: {}", rc);
    }
    // Results stored from earlier encoding or writing override this call's rc. A negative encode
    // result gives -2, then a failed write gives -3, even when this frame was queued.
    if (last_encode_result_ < 0) return -2;
    if (failed_write_result_ < 0) return -3;
    return rc;
}

int Encoder::Encoder_CC::enqueue(ff::FramePtr frame) {
    using detail::OnFull;
    using detail::PushResult;
    // Policy 1 drops the oldest frame and policy 3 waits for room. Policy 2 empties a full queue,
    // then pushes with refuse. Any other policy refuses.
    OnFull on_full = OnFull::refuse;
    if (abort_policy_ == 1) on_full = OnFull::drop_oldest;
    if (abort_policy_ == 3) on_full = OnFull::wait;
    if (abort_policy_ == 2 && queue_->size() >= queue_->capacity()) queue_->take_all();  // frees every queued frame
    switch (queue_->push(std::move(frame), on_full)) {
        case PushResult::pushed:
        case PushResult::dropped_oldest:
            return 0;
        case PushResult::closed:
            SPDLOG_ERROR("kova.Encoder: encoder released while video_write() waited for the cache queue");
            return -1;
        // Any other push result is a refusal: -1 for policies 0 to 3 and -4 for the rest, matching
        // video_write's full-queue codes.
        default:
            if (abort_policy_ >= 0 && abort_policy_ <= 3) {
                SPDLOG_ERROR("kova.Encoder: cache queue is full, return now");
                return -1;
            }
            SPDLOG_ERROR("kova.Encoder: cache queue is full, but unknown abort policy");
            return -4;
    }
}

}  // namespace kova
