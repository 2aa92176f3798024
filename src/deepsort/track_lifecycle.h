#pragma once

#include <limits>

#include "kova/status.h"

// Frame bookkeeping shared by the SORT and DeepSORT tracks.
struct TrackLifecycle {
    enum TrackState { Tentative = 1, Confirmed = 2, Deleted = 3 };

    int time_since_update = 0;
    int track_id;
    int class_id;
    int hits = 1;
    int age = 1;
    int n_init;
    int max_age;
    int state = Tentative;

    TrackLifecycle(int track_id, int class_id, int n_init, int max_age)
        : track_id(track_id), class_id(class_id), n_init(n_init), max_age(max_age) {}

    // A tentative track dies at its first miss; others once time_since_update > max_age.
    void mark_missed() {
        if (state == Tentative || time_since_update > max_age) state = Deleted;
    }
    bool is_confirmed() const { return state == Confirmed; }
    bool is_deleted() const { return state == Deleted; }
    bool is_tentative() const { return state == Tentative; }

protected:
    void count_prediction() {
        ++age;
        ++time_since_update;
    }
    void count_hit() {
        ++hits;
        time_since_update = 0;
        if (state == Tentative && hits >= n_init) state = Confirmed;
    }
};

// Hands out `next` and advances it; throws instead of overflowing into reused identities.
inline int take_track_id(int& next) {
    if (next == std::numeric_limits<int>::max()) throw kova::KovaRuntimeError("track identities exhausted");
    return next++;
}
