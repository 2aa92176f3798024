/*
 * Runs the ByteTrack per-frame update and the assignment machinery behind it. update turns each
 * detection row into an STrack and splits the rows by score. It then runs three rounds of IoU
 * matching, each passing through iou_distance, then linear_assignment, then lapjv, which pads the
 * rectangular cost into a square one for lapjv_internal. Track lists persist in tracked_stracks
 * and lost_stracks between calls; inside a call they are reached through pointers, so neither list
 * may change size until matching ends. removed_ids carries identities to the next update, which
 * filters them out of the lost list.
 */
#include "bytetrack/BYTETracker.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>

#include <spdlog/spdlog.h>

#include "bytetrack/lapjv.h"
#include "kova/status.h"

namespace {

// IoU of corner boxes, inclusive pixels.
inline float inclusive_iou(const float* a, const float* b) {
    // Uses the inclusive convention: a=[0,0,9,9] and b=[5,5,14,14] give iw=ih=5 and inter 25; the
    // union is 100+100-25=175, so the IoU is about 0.143.
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1;
    if (iw <= 0) return 0;
    const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1;
    if (ih <= 0) return 0;
    const float inter = iw * ih;
    const float ua = (a[2] - a[0] + 1) * (a[3] - a[1] + 1) + (b[2] - b[0] + 1) * (b[3] - b[1] + 1) - inter;
    return inter / ua;
}

// A class value as int: truncation toward zero, saturating, NaN as 0.
int class_from_float(float v) {
    // Explicit checks keep the conversion defined, since casting NaN or an out-of-range float to
    // int is undefined. For example, 3.9 gives 3, -2.5 gives -2 and 1e10 gives INT_MAX.
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

BYTETracker::BYTETracker(int frame_rate, int track_buffer) {
    // For example, frame_rate 25 and track_buffer 30 give 25.0, so a lost track may go 25 frames
    // unmatched. The clamp keeps huge products from an undefined conversion.
    const double lost = frame_rate / 30.0 * track_buffer;
    max_lost_frames = lost >= INT_MAX ? INT_MAX : lost <= INT_MIN ? INT_MIN : static_cast<int>(lost);
    std::cout << "Init ByteTrack!" << std::endl;
    kalman_filter = std::make_unique<KalmanFilter>();
}

std::vector<STrack> BYTETracker::update(const std::vector<std::vector<float>>& objects) {
    // Validation runs before frame_id advances, so a rejected call leaves the tracker unchanged.
    for (const auto& row : objects)
        if (row.size() < 6) {
            SPDLOG_ERROR("a ByteTrack input row needs 6 values, got {}", row.size());
            throw kova::KovaRuntimeError("invalid argument");
        }
    KalmanFilter& kf = *kalman_filter;
    ++frame_id;

    std::vector<STrack> activated, refound, newly_removed, newly_lost;
    std::vector<STrack> detections, detections_low;
    detections.reserve(objects.size());
    for (const auto& row : objects) {
        // Rows hold left, top, width and height; the box is turned into corners and straight back,
        // so each STrack receives tlwh.
        std::vector<float> box = {row[0], row[1], row[0] + row[2], row[1] + row[3]};
        STrack::tlbr_to_tlwh(box);
        const float score = row[4];
        (high_score_thresh <= score ? detections : detections_low).emplace_back(box, score, class_from_float(row[5]));
    }

    std::vector<STrack*> unconfirmed, tracked;
    // These are pointers into tracked_stracks, so that vector must keep its size until every use
    // below ends at the erase further down.
    for (STrack& track : tracked_stracks) (track.is_activated ? tracked : unconfirmed).push_back(&track);

    // First association: confirmed and lost tracks with the high-score detections.
    std::vector<STrack*> pool = joint_stracks(tracked, lost_stracks);
    STrack::multi_predict(pool, kf);
    int rows = 0, cols = 0;
    auto dists = iou_distance(pool, detections, rows, cols);
    std::vector<std::vector<int>> matches;
    std::vector<int> u_track, u_detection;
    // A pair is accepted only when its cost is below match_thresh. Cost 0.3 (IoU 0.7) matches,
    // while cost 0.9 loses to leaving both unmatched, which costs 0.8 in the padded problem.
    linear_assignment(dists, rows, cols, match_thresh, matches, u_track, u_detection);
    // Matched tracks are changed in place and a copy taken after the change is recorded; lost
    // tracks come back through re_activate with their old identity.
    auto apply_match = [&](STrack* track, STrack& det) {
        if (track->state == Tracked) {
            track->update(kf, det, frame_id);
            activated.push_back(*track);
        } else {
            track->re_activate(kf, det, frame_id, false);
            refound.push_back(*track);
        }
    };
    for (const auto& m : matches) apply_match(pool[m[0]], detections[m[1]]);

    // Second association: still tracked tracks with the low-score detections.
    std::vector<STrack> leftover;
    // High-score detections left unmatched in round one; only these can still confirm or start
    // tracks.
    for (int i : u_detection) leftover.push_back(detections[i]);
    std::vector<STrack*> remaining;
    // u_track indexes pool, so lost tracks that failed round one are not retried against low-score
    // detections.
    for (int i : u_track)
        if (pool[i]->state == Tracked) remaining.push_back(pool[i]);
    dists = iou_distance(remaining, detections_low, rows, cols);
    matches.clear();
    std::vector<int> u_remaining, u_low;
    // A low-score detection must reach an IoU above 0.5 to keep a track alive.
    linear_assignment(dists, rows, cols, 0.5f, matches, u_remaining, u_low);
    for (const auto& m : matches) apply_match(remaining[m[0]], detections_low[m[1]]);
    // Tracked tracks with no match in either round become lost, keeping their identity and Kalman
    // state.
    for (int i : u_remaining) {
        STrack* track = remaining[i];
        if (track->state != Lost) {
            track->mark_lost();
            newly_lost.push_back(*track);
        }
    }

    // Unconfirmed tracks with the high-score detections left over.
    dists = iou_distance(unconfirmed, leftover, rows, cols);
    matches.clear();
    std::vector<int> u_unconfirmed, u_leftover;
    // An unconfirmed track needs an IoU above 0.3 with a leftover high-score detection.
    linear_assignment(dists, rows, cols, 0.7f, matches, u_unconfirmed, u_leftover);
    for (const auto& m : matches) {
        unconfirmed[m[0]]->update(kf, leftover[m[1]], frame_id);
        activated.push_back(*unconfirmed[m[0]]);
    }
    // An unconfirmed track that finds no detection is removed at once instead of being kept as
    // lost.
    for (int i : u_unconfirmed) {
        unconfirmed[i]->mark_removed();
        newly_removed.push_back(*unconfirmed[i]);
    }

    // New tracks.
    for (int i : u_leftover) {
        STrack& track = leftover[i];
        // Detections below new_track_thresh (0.7), such as scores in [0.6, 0.7), never start a
        // track.
        if (track.score < new_track_thresh) continue;
        // Except on frame 1, activate leaves is_activated false. A new track is therefore reported
        // only after it matches again in a later third round.
        track.activate(kf, frame_id);
        activated.push_back(track);
    }

    // Age out lost tracks.
    for (STrack& track : lost_stracks)
        if (frame_id - track.end_frame() > max_lost_frames) {
            track.mark_removed();
            newly_removed.push_back(track);
        }

    // Drops tracks marked lost or removed this frame. Tracks updated in place stay, so the joins
    // below add only re-found and newly started tracks by identity.
    tracked_stracks.erase(std::remove_if(tracked_stracks.begin(), tracked_stracks.end(),
                                         [](const STrack& s) { return s.state != Tracked; }),
                          tracked_stracks.end());
    tracked_stracks = joint_stracks(tracked_stracks, activated);
    tracked_stracks = joint_stracks(tracked_stracks, refound);

    // Re-found tracks leave the lost list; the result is also deduplicated and sorted by identity.
    lost_stracks = sub_stracks(lost_stracks, tracked_stracks);
    lost_stracks.insert(lost_stracks.end(), newly_lost.begin(), newly_lost.end());
    // Subtract the identities removed before this frame, then add this frame's removals.
    {
        std::vector<STrack> kept;
        for (STrack& s : lost_stracks)
            if (!removed_ids.count(s.track_id)) kept.push_back(s);
        // Subtracting an empty list only deduplicates and sorts by identity.
        std::vector<STrack> none;
        lost_stracks = sub_stracks(kept, none);
    }
    // This frame's removals stay in lost_stracks, marked Removed, until the next update filters
    // them out by identity.
    for (const STrack& s : newly_removed) removed_ids.insert(s.track_id);

    std::vector<STrack> resa, resb;
    // A tracked track and a lost track whose IoU exceeds 0.85 are treated as one object, and only
    // one of them survives.
    remove_duplicate_stracks(resa, resb, tracked_stracks, lost_stracks);
    tracked_stracks = std::move(resa);
    lost_stracks = std::move(resb);

    // Only identities still carried by a live track can matter to a later subtraction.
    if (!removed_ids.empty()) {
        std::unordered_set<int> live;
        for (const STrack& s : tracked_stracks)
            if (removed_ids.count(s.track_id)) live.insert(s.track_id);
        for (const STrack& s : lost_stracks)
            if (removed_ids.count(s.track_id)) live.insert(s.track_id);
        removed_ids.swap(live);
    }

    // Only confirmed tracks are returned; unconfirmed new tracks stay internal.
    std::vector<STrack> output;
    for (const STrack& s : tracked_stracks)
        if (s.is_activated) output.push_back(s);
    return output;
}

// The pointers taken from tlistb stay valid only while that vector keeps its size. When an
// identity appears twice, the first occurrence wins.
std::vector<STrack*> BYTETracker::joint_stracks(std::vector<STrack*>& tlista, std::vector<STrack>& tlistb) {
    std::unordered_set<int> exists;
    std::vector<STrack*> res;
    res.reserve(tlista.size() + tlistb.size());
    for (STrack* s : tlista) {
        exists.insert(s->track_id);
        res.push_back(s);
    }
    for (STrack& s : tlistb)
        if (exists.insert(s.track_id).second) res.push_back(&s);
    return res;
}

std::vector<STrack> BYTETracker::joint_stracks(std::vector<STrack>& tlista, std::vector<STrack>& tlistb) {
    std::unordered_set<int> exists;
    std::vector<STrack> res;
    res.reserve(tlista.size() + tlistb.size());
    for (const STrack& s : tlista) {
        exists.insert(s.track_id);
        res.push_back(s);
    }
    for (const STrack& s : tlistb)
        if (exists.insert(s.track_id).second) res.push_back(s);
    return res;
}

// For example, a with identities [5,2,5,7] and b with [7] keeps the first 5 and the 2, returned as
// [2,5].
std::vector<STrack> BYTETracker::sub_stracks(std::vector<STrack>& tlista, std::vector<STrack>& tlistb) {
    std::unordered_set<int> excluded;
    for (const STrack& s : tlistb) excluded.insert(s.track_id);
    std::vector<const STrack*> firsts;
    std::unordered_set<int> seen;
    for (const STrack& s : tlista)
        if (!excluded.count(s.track_id) && seen.insert(s.track_id).second) firsts.push_back(&s);
    std::sort(firsts.begin(), firsts.end(), [](const STrack* a, const STrack* b) { return a->track_id < b->track_id; });
    std::vector<STrack> res;
    res.reserve(firsts.size());
    for (const STrack* s : firsts) res.push_back(*s);
    return res;
}

void BYTETracker::remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb,
                                           std::vector<STrack>& stracksa, std::vector<STrack>& stracksb) {
    const auto pdist = iou_distance(stracksa, stracksb);
    std::vector<char> drop_a(stracksa.size(), 0), drop_b(stracksb.size(), 0);
    for (size_t p = 0; p < pdist.size(); ++p)
        for (size_t q = 0; q < pdist[p].size(); ++q) {
            // A distance below 0.15 means an IoU above 0.85.
            if (static_cast<double>(pdist[p][q]) >= 0.15) continue;
            const int age_p = stracksa[p].frame_id - stracksa[p].first_frame;
            const int age_q = stracksb[q].frame_id - stracksb[q].first_frame;
            (age_p > age_q ? drop_b[q] : drop_a[p]) = 1;
        }
    for (size_t i = 0; i < stracksa.size(); ++i)
        if (!drop_a[i]) resa.push_back(stracksa[i]);
    for (size_t i = 0; i < stracksb.size(); ++i)
        if (!drop_b[i]) resb.push_back(stracksb[i]);
}

std::vector<std::vector<float>> BYTETracker::ious(std::vector<std::vector<float>>& atlbrs,
                                                  std::vector<std::vector<float>>& btlbrs) {
    std::vector<std::vector<float>> out;
    // If either list is empty, the result is an empty matrix, not rows of length zero.
    if (atlbrs.empty() || btlbrs.empty()) return out;
    out.assign(atlbrs.size(), std::vector<float>(btlbrs.size()));
    for (size_t i = 0; i < atlbrs.size(); ++i)
        for (size_t j = 0; j < btlbrs.size(); ++j) out[i][j] = inclusive_iou(atlbrs[i].data(), btlbrs[j].data());
    return out;
}

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack*>& atracks, std::vector<STrack>& btracks,
                                                         int& dist_size, int& dist_size_size) {
    // The counts are set even when the matrix comes back empty, so linear_assignment can still
    // list every index as unmatched.
    dist_size = static_cast<int>(atracks.size());
    dist_size_size = static_cast<int>(btracks.size());
    std::vector<std::vector<float>> cost;
    if (atracks.empty() || btracks.empty()) return cost;
    cost.assign(atracks.size(), std::vector<float>(btracks.size()));
    for (size_t i = 0; i < atracks.size(); ++i) {
        const float* a = atracks[i]->tlbr.data();
        float* row = cost[i].data();
        for (size_t j = 0; j < btracks.size(); ++j) row[j] = 1 - inclusive_iou(a, btracks[j].tlbr.data());
    }
    return cost;
}

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack>& atracks, std::vector<STrack>& btracks) {
    std::vector<STrack*> pointers;
    pointers.reserve(atracks.size());
    for (STrack& s : atracks) pointers.push_back(&s);
    int rows = 0, cols = 0;
    return iou_distance(pointers, btracks, rows, cols);
}

void BYTETracker::linear_assignment(std::vector<std::vector<float>>& cost_matrix, int cost_matrix_size,
                                    int cost_matrix_size_size, float thresh, std::vector<std::vector<int>>& matches,
                                    std::vector<int>& unmatched_a, std::vector<int>& unmatched_b) {
    // With no pairs to weigh, every row and column index is reported unmatched.
    if (cost_matrix.empty()) {
        for (int i = 0; i < cost_matrix_size; ++i) unmatched_a.push_back(i);
        for (int i = 0; i < cost_matrix_size_size; ++i) unmatched_b.push_back(i);
        return;
    }
    std::vector<int> rowsol, colsol;
    // Called with extension and thresh as the cost limit; the returned total is not used here.
    lapjv(cost_matrix, rowsol, colsol, true, thresh, true);
    for (size_t i = 0; i < rowsol.size(); ++i) {
        // A negative entry means the row went to a padding column, that is, it was not worth
        // matching under thresh.
        if (rowsol[i] >= 0) {
            matches.push_back({static_cast<int>(i), rowsol[i]});
        } else {
            unmatched_a.push_back(static_cast<int>(i));
        }
    }
    for (size_t j = 0; j < colsol.size(); ++j)
        if (colsol[j] < 0) unmatched_b.push_back(static_cast<int>(j));
}

double BYTETracker::lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                          std::vector<int>& colsol, bool extend_cost, float cost_limit, bool return_cost) {
    // Empty or ragged matrices are rejected before any output is resized.
    if (cost.empty() || cost[0].empty()) throw kova::KovaRuntimeError("invalid argument");
    const int n_rows = static_cast<int>(cost.size());
    const int n_cols = static_cast<int>(cost[0].size());
    for (const auto& row : cost)
        if (static_cast<int>(row.size()) != n_cols) throw kova::KovaRuntimeError("invalid argument");
    rowsol.resize(n_rows);
    colsol.resize(n_cols);

    // The default cost_limit of LONG_MAX means no limit is applied.
    const bool limited = cost_limit < static_cast<float>(LONG_MAX);
    const bool extended = extend_cost || limited;
    if (n_rows != n_cols && !extended) {
        SPDLOG_ERROR("set extend_cost=True");
        throw kova::KovaRuntimeError("set extend_cost=True");
    }
    // Extension pads to a (rows+cols) square; for example, 3x5 becomes 8x8, with 5 padding rows
    // and 3 padding columns.
    const int n = extended ? n_rows + n_cols : n_rows;

    // A cost the solver cannot take (not finite, or beyond its infinity) never pays off:
    // it becomes more than the limit, or more than every other entry without one.
    float largest = -1;
    for (const auto& row : cost)
        for (float c : row)
            if (std::isfinite(c) && std::fabs(c) < LARGE && largest < c) largest = c;
    // With a limit, an unusable entry costs more than the limit and is never matched; without one,
    // it costs more than every usable entry.
    const float unusable = limited ? cost_limit + 1 : largest + 1;
    auto usable = [&](float c) { return std::isfinite(c) && std::fabs(c) < LARGE ? c : unusable; };

    extended_.resize(static_cast<size_t>(n) * n);
    extended_rows_.resize(n);
    // Row pointers are recomputed on each call because resizing extended_ may move its storage.
    for (int i = 0; i < n; ++i) extended_rows_[i] = extended_.data() + static_cast<size_t>(i) * n;
    if (extended) {
        // With a limit, real-to-padding and padding-to-real cells cost half the limit each, so
        // leaving a row and a column both unmatched costs the whole limit. A real pair is
        // therefore chosen only when it is cheaper; padding-to-padding cells cost 0.
        const float fill = limited ? cost_limit * 0.5f : largest + 1;
        std::fill(extended_.begin(), extended_.end(), static_cast<double>(fill));
        for (int i = n_rows; i < n; ++i) std::fill_n(extended_rows_[i] + n_cols, n - n_cols, 0.0);
    }
    for (int i = 0; i < n_rows; ++i)
        for (int j = 0; j < n_cols; ++j) extended_rows_[i][j] = usable(cost[i][j]);

    x_.resize(n);
    y_.resize(n);
    if (lapjv_internal(static_cast<uint32_t>(n), extended_rows_.data(), x_.data(), y_.data()) != 0) {
        SPDLOG_ERROR("Calculate Wrong!");
        throw kova::KovaRuntimeError("Calculate Wrong!");
    }
    if (extended) {
        // Rows placed in padding columns and columns taken by padding rows are reported as -1.
        for (int i = 0; i < n_rows; ++i) rowsol[i] = x_[i] >= n_cols ? -1 : x_[i];
        for (int j = 0; j < n_cols; ++j) colsol[j] = y_[j] >= n_rows ? -1 : y_[j];
    } else {
        std::copy_n(x_.begin(), n_rows, rowsol.begin());
        std::copy_n(y_.begin(), n_cols, colsol.begin());
    }
    double total = 0;
    if (return_cost)
        for (int i = 0; i < n_rows; ++i)
            if (rowsol[i] != -1) total += extended_rows_[i][rowsol[i]];
    return total;
}
