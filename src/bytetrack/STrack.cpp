/*
 * Holds the state of a ByteTrack track. A detection becomes a track through activate, is corrected
 * by update or re_activate, and is advanced by multi_predict, each through the shared
 * KalmanFilter. The filter's mean holds centre x, centre y, aspect ratio and height in its first
 * four entries. tlwh and tlbr are rederived from that mean only on activation or correction, never
 * on prediction. Identities come from one atomic counter shared by every tracker in the process.
 */
#include "bytetrack/STrack.h"

#include <atomic>
#include <limits>
#include <utility>

#include "kova/status.h"

STrack::STrack(std::vector<float> tlwh_, float score, int class_id) : score(score), class_id(class_id) {
    det_tlwh = std::move(tlwh_);
    // Short boxes are zero-padded so the four-element reads below stay in range.
    if (det_tlwh.size() < 4) det_tlwh.resize(4, 0.0f);
    static_tlwh();
    static_tlbr();
}

void STrack::static_tlwh() {
    if (state == New) {
        for (int i = 0; i < 4; ++i) tlwh[i] = det_tlwh[i];
        return;
    }
    // For example, a mean of x 50, y 40, aspect 0.5 and height 20 gives width 10 and tlwh [45, 30,
    // 10, 20].
    const float h = kalman.mean[3];
    const float w = kalman.mean[2] * h;
    tlwh = {kalman.mean[0] - w * 0.5f, kalman.mean[1] - h * 0.5f, w, h};
}

void STrack::static_tlbr() {
    tlbr = tlwh;
    tlbr[2] += tlbr[0];
    tlbr[3] += tlbr[1];
}

std::vector<float> STrack::tlwh_to_xyah(std::vector<float> tlwh_tmp) {
    const auto xyah = ::tlwh_to_xyah(tlwh_tmp.data());
    // Overwrites the leading elements of the copy with the xyah values.
    std::copy(xyah.begin(), xyah.end(), tlwh_tmp.begin());
    return tlwh_tmp;
}

std::vector<float> STrack::to_xyah() { return tlwh_to_xyah(std::vector<float>(tlwh.begin(), tlwh.end())); }

std::vector<float> STrack::tlbr_to_tlwh(std::vector<float>& tlbr_) {
    // For example, corners [10, 20, 40, 60] become [10, 20, 30, 40].
    tlbr_[2] -= tlbr_[0];
    tlbr_[3] -= tlbr_[1];
    return tlbr_;
}

int STrack::next_id() {
    // The one process-wide counter: identities are unique across trackers and never reused.
    static std::atomic<int> count{0};
    int current = count.load(std::memory_order_relaxed);
    do {
        // The loop refuses to wrap past INT_MAX; a failed exchange reloads current and tries
        // again.
        if (current == std::numeric_limits<int>::max()) throw kova::KovaRuntimeError("track identities exhausted");
    } while (!count.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current + 1;
}

void STrack::activate(KalmanFilter& kalman_filter, int frame) {
    track_id = next_id();
    const auto xyah = ::tlwh_to_xyah(det_tlwh.data());
    kalman_filter.initiate(xyah.data(), kalman);
    static_tlwh();
    static_tlbr();
    run_length = 0;
    state = Tracked;
    // Only tracks started on the first frame count as confirmed at once; all others wait for a
    // later match.
    if (frame == 1) is_activated = true;
    frame_id = frame;
    first_frame = frame;
}

void STrack::correct(KalmanFilter& kalman_filter, const STrack& detection) {
    const auto xyah = ::tlwh_to_xyah(detection.tlwh.data());
    kalman_filter.update(kalman, xyah.data());
    static_tlwh();
    static_tlbr();
}

void STrack::re_activate(KalmanFilter& kalman_filter, STrack& new_track, int frame, bool new_id) {
    correct(kalman_filter, new_track);
    run_length = 0;
    state = Tracked;
    is_activated = true;
    frame_id = frame;
    score = new_track.score;
    if (new_id) track_id = next_id();
}

void STrack::update(KalmanFilter& kalman_filter, STrack& new_track, int frame) {
    frame_id = frame;
    ++run_length;
    correct(kalman_filter, new_track);
    state = Tracked;
    is_activated = true;
    score = new_track.score;
}

void STrack::multi_predict(std::vector<STrack*>& stracks, KalmanFilter& kalman_filter) {
    for (STrack* track : stracks) {
        // Tracks not currently Tracked are predicted with that component cleared, so their height
        // stops changing while they are unmatched.
        if (track->state != Tracked) track->kalman.mean[7] = 0;
        kalman_filter.predict(track->kalman);
    }
}
