#pragma once

#include <array>
#include <vector>

#include "deepsort/kalmanfilter.h"

enum TrackState { New = 0, Tracked, Lost, Removed };

// One ByteTrack track, also the form of a frame's detection before association.
// The box the tracker compares is `tlwh`/`tlbr`, set at activation, update or
// re-activation; prediction moves only the Kalman state.
class STrack {
public:
    // A detection: box (left, top, width, height), score and class; state New, no identity.
    STrack(std::vector<float> tlwh_, float score, int class_id);

    // tlwh from the detection box while New, else from the Kalman mean.
    void static_tlwh();
    // tlbr from tlwh.
    void static_tlbr();
    // Copy of the box as centre x, centre y, width / height, height.
    static std::vector<float> tlwh_to_xyah(std::vector<float> tlwh_tmp);
    std::vector<float> to_xyah();
    // Turns corners into left, top, width, height in place; returns a copy.
    static std::vector<float> tlbr_to_tlwh(std::vector<float>& tlbr);

    void mark_lost() { state = Lost; }
    void mark_removed() { state = Removed; }
    // The next identity of the process-wide counter (atomic; starts at 1).
    // Throws kova::KovaRuntimeError when the identities are exhausted.
    static int next_id();
    int end_frame() const { return frame_id; }

    // Starts the track from its detection box with a new identity.
    void activate(KalmanFilter& kalman_filter, int frame_id);
    // Brings a lost track back with a detection; a new identity only when asked.
    void re_activate(KalmanFilter& kalman_filter, STrack& new_track, int frame_id, bool new_id = false);
    // Corrects the track with a matched detection.
    void update(KalmanFilter& kalman_filter, STrack& new_track, int frame_id);
    // Predicts every track one frame; lost tracks lose their height velocity first.
    static void multi_predict(std::vector<STrack*>& stracks, KalmanFilter& kalman_filter);

    bool is_activated = false;
    int track_id = 0;
    int state = New;
    std::vector<float> det_tlwh;
    std::array<float, 4> tlwh{};
    std::array<float, 4> tlbr{};
    int frame_id = 0;
    int run_length = 0;
    int first_frame = 0;
    KalmanState kalman;
    float score;
    int class_id;

private:
    void correct(KalmanFilter& kalman_filter, const STrack& detection);
};
