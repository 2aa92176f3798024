/*
 * Runs the tracker's frame: predict first, then update, which matches, corrects matched tracks,
 * marks the rest missed, starts tracks for leftover detections and drops deleted ones. Matching
 * runs the gated appearance cascade over confirmed tracks, then an overlap match over unconfirmed
 * tracks and cascade leftovers matched in the previous frame. After each update, every confirmed
 * track's gathered features go to the metric and are cleared, so each fit sees only rows added
 * since the last one.
 */
#include "deepsort/tracker.h"

#include <algorithm>

#include "deepsort/linear_assignment.h"
#include "deepsort/tracker_steps.h"

tracker::tracker(float max_cosine_distance, int nn_budget, int k_feature_dim, float max_iou_distance, int max_age,
                 int n_init)
    : metric(std::make_unique<NearNeighborDisMetric>(NearNeighborDisMetric::cosine, max_cosine_distance, nn_budget,
                                                     k_feature_dim)),
      max_iou_distance(max_iou_distance), max_age(max_age), n_init(n_init), kf(std::make_unique<KalmanFilter>()),
      feature_dim(k_feature_dim) {}

void tracker::predict() { predict_tracks(tracks, kf.get()); }

void tracker::update(const std::vector<DETECTION_ROW>& detections) {
    update_tracks(*this, detections);

    std::vector<int> active_targets;
    std::vector<std::pair<int, cv::Mat>> fits;
    for (Track& track : tracks) {
        if (!track.is_confirmed()) continue;
        active_targets.push_back(track.track_id);
        fits.emplace_back(track.track_id, track.features);
        // The pair in fits keeps its own reference to the gathered rows. The track restarts from
        // an empty 0 x feature_dim CV_32F matrix.
        track.features = cv::Mat(0, feature_dim, CV_32F);
    }
    metric->partial_fit(fits, active_targets);
}

void tracker::_match(const std::vector<DETECTION_ROW>& detections, t& result) {
    std::vector<int> confirmed;
    std::vector<int> unconfirmed;
    for (size_t i = 0; i < tracks.size(); ++i)
        (tracks[i].is_confirmed() ? confirmed : unconfirmed).push_back(static_cast<int>(i));

    linear_assignment* matcher = linear_assignment::getInstance();
    t cascade = matcher->matching_cascade(this, &tracker::gated_matric, metric->matching_threshold, max_age, tracks,
                                          detections, confirmed, {});

    std::vector<int> overlap_candidates = unconfirmed;
    std::vector<int> still_unmatched;
    // After predict, a time_since_update of 1 means the track was matched in the previous frame.
    // Only such cascade leftovers join the overlap stage; older misses stay unmatched. Predict
    // must therefore run before update.
    for (int k : cascade.unmatched_tracks)
        (tracks[k].time_since_update == 1 ? overlap_candidates : still_unmatched).push_back(k);

    t overlap = matcher->min_cost_matching(this, &tracker::iou_cost, max_iou_distance, tracks, detections,
                                           overlap_candidates, cascade.unmatched_detections);

    // Cascade matches come before overlap matches. Unmatched tracks are the older misses, then the
    // overlap leftovers. Unmatched detections are only those the overlap stage left.
    result.matches = cascade.matches;
    result.matches.insert(result.matches.end(), overlap.matches.begin(), overlap.matches.end());
    result.unmatched_tracks = still_unmatched;
    result.unmatched_tracks.insert(result.unmatched_tracks.end(), overlap.unmatched_tracks.begin(),
                                   overlap.unmatched_tracks.end());
    result.unmatched_detections = overlap.unmatched_detections;
}

cv::Mat tracker::gated_matric(std::vector<Track>& tracks_, const std::vector<DETECTION_ROW>& detections,
                              const std::vector<int>& track_indices, const std::vector<int>& detection_indices) {
    // Row j holds the feature of detection_indices[j], so cost columns follow detection_indices.
    cv::Mat features(static_cast<int>(detection_indices.size()), feature_dim, CV_32F);
    for (size_t j = 0; j < detection_indices.size(); ++j)
        detections[detection_indices[j]].feature.copyTo(features.row(static_cast<int>(j)));
    std::vector<int> targets;
    targets.reserve(track_indices.size());
    // The metric knows tracks by track_id, not by position; cost rows follow track_indices.
    for (int i : track_indices) targets.push_back(tracks_[i].track_id);
    cv::Mat cost = metric->distance(features, targets);
    return linear_assignment::getInstance()->gate_cost_matrix(kf.get(), cost, tracks_, detections, track_indices,
                                                              detection_indices);
}

cv::Mat tracker::iou_cost(std::vector<Track>& tracks_, const std::vector<DETECTION_ROW>& detections,
                          const std::vector<int>& track_indices, const std::vector<int>& detection_indices) {
    // A candidate missed for more than one frame gets linear_assignment::INFTY_COST across its row
    // instead of an overlap.
    return overlap_cost(
        tracks_, detections, track_indices, detection_indices,
        [](const Track& track) { return track.time_since_update > 1; }, linear_assignment::INFTY_COST);
}

void tracker::_initiate_track(const DETECTION_ROW& detection) {
    // take_track_id returns next_track_id and advances it, throwing once identities run out. The
    // track starts from the detection's box, class and feature.
    tracks.emplace_back(initial_state(*kf, detection), take_track_id(next_track_id), detection.class_id, n_init,
                        max_age, detection.feature, feature_dim);
}
