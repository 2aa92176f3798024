/*
 * Keeps a gallery of feature rows for each track id and scores detections against it. distance
 * builds a targets-by-features cost matrix from each gallery's nearest row. partial_fit appends
 * new rows, trims each gallery to budget and drops ids that are no longer active. The METRIC_TYPE
 * argument is not stored, and every distance is 1 minus a dot product.
 */
#include "deepsort/nn_matching.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "kova/status.h"

NearNeighborDisMetric::NearNeighborDisMetric(METRIC_TYPE, float matching_threshold, int budget, int feature_dim)
    : matching_threshold(matching_threshold), feature_dim(feature_dim), budget(budget) {
    if (budget < 1 || feature_dim < 1) {
        SPDLOG_ERROR("nn_budget and k_feature_dim must be at least 1, got {} and {}", budget, feature_dim);
        throw kova::KovaRuntimeError("invalid argument");
    }
}

cv::Mat NearNeighborDisMetric::_cosine_distance(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out(a.rows, b.rows, CV_32F);
    const int dim = a.cols;
    for (int i = 0; i < a.rows; ++i) {
        const float* ra = a.ptr<float>(i);
        float* dst = out.ptr<float>(i);
        for (int j = 0; j < b.rows; ++j) {
            const float* rb = b.ptr<float>(j);
            double dot = 0;
            // The sum is kept in double, and b needs at least a.cols columns. Unit rows give 0
            // when equal, 1 when orthogonal and 2 when opposite.
            for (int k = 0; k < dim; ++k) dot += static_cast<double>(ra[k]) * rb[k];
            dst[j] = 1.0f - static_cast<float>(dot);
        }
    }
    return out;
}

cv::Mat NearNeighborDisMetric::_nncosine_distance(const cv::Mat& x, const cv::Mat& y) {
    cv::Mat out(y.rows, 1, CV_32F, cv::Scalar(std::numeric_limits<float>::infinity()));
    // An empty gallery leaves every entry at +infinity.
    if (x.rows == 0) return out;
    const cv::Mat distances = _cosine_distance(x, y);
    for (int j = 0; j < y.rows; ++j) {
        // Column j holds feature j against each gallery row, and its minimum is the nearest
        // neighbour.
        float best = distances.at<float>(0, j);
        for (int i = 1; i < x.rows; ++i) best = std::min(best, distances.at<float>(i, j));
        out.at<float>(j, 0) = best;
    }
    return out;
}

cv::Mat NearNeighborDisMetric::distance(const cv::Mat& features, const std::vector<int>& targets) const {
    cv::Mat cost(static_cast<int>(targets.size()), features.rows, CV_32F,
                 cv::Scalar(std::numeric_limits<float>::infinity()));
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto entry = gallery.find(targets[i]);
        // An id with no gallery keeps its row of +infinity.
        if (entry == gallery.end()) continue;
        const cv::Mat nearest = _nncosine_distance(entry->second, features);
        float* row = cost.ptr<float>(static_cast<int>(i));
        for (int j = 0; j < features.rows; ++j) row[j] = nearest.at<float>(j, 0);
    }
    return cost;
}

void NearNeighborDisMetric::partial_fit(std::vector<std::pair<int, cv::Mat>>& fits, std::vector<int>& active_targets) {
    for (auto& [id, rows] : fits) {
        const cv::Mat fresh = rows.clone();
        auto entry = gallery.find(id);
        // A new id keeps all its rows, even more than budget.
        if (entry == gallery.end()) {
            gallery.emplace(id, fresh);
            continue;
        }
        const cv::Mat& old = entry->second;
        const int n_old = old.rows;
        const int n_new = fresh.rows;
        int keep_old = n_old;  // the newest rows of the old gallery that stay
        int take_new = n_new;  // the first rows of the new ones that enter
        // With budget 100 and 90 old rows, 20 new rows keep the newest 80 old rows plus all 20 new
        // ones. 150 new rows keep no old rows and only the first 100 new ones.
        if (n_old + n_new > budget) {
            keep_old = n_new >= budget ? 0 : budget - n_new;
            take_new = std::min(n_new, budget);
        }
        cv::Mat merged(keep_old + take_new, feature_dim, CV_32F);
        for (int r = 0; r < keep_old; ++r) old.row(n_old - keep_old + r).copyTo(merged.row(r));
        for (int r = 0; r < take_new; ++r) fresh.row(r).copyTo(merged.row(keep_old + r));
        entry->second = merged;
    }
    // Ids missing from active_targets lose their gallery, even one that was just fitted above.
    const std::unordered_set<int> active(active_targets.begin(), active_targets.end());
    for (auto it = gallery.begin(); it != gallery.end();)
        it = active.count(it->first) ? std::next(it) : gallery.erase(it);
}
