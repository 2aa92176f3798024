#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <utility>
#include <vector>

// Nearest-neighbour appearance distance over per-track galleries of feature rows.
// Features are not normalised: the distance is 1 - dot product.
class NearNeighborDisMetric {
public:
    enum METRIC_TYPE { euclidean = 1, cosine };

    // Throws kova::KovaRuntimeError "invalid argument" for a budget or feature_dim below 1.
    NearNeighborDisMetric(METRIC_TYPE kind, float matching_threshold, int budget, int feature_dim);

    // targets.size() x features.rows CV_32F: row i the nearest-neighbour distances between the
    // gallery of targets[i] and every feature row; +infinity for an id without gallery rows.
    cv::Mat distance(const cv::Mat& features, const std::vector<int>& targets) const;
    // Adds each pair's rows to its gallery (budget-bounded after the first fit), then erases
    // every gallery whose id is not in active_targets.
    void partial_fit(std::vector<std::pair<int, cv::Mat>>& fits, std::vector<int>& active_targets);

    // a.rows x b.rows CV_32F of 1 - (row of a) . (row of b).
    static cv::Mat _cosine_distance(const cv::Mat& a, const cv::Mat& b);
    // y.rows x 1 CV_32F: the smallest distance from each row of y to a row of x (+infinity when x is empty).
    static cv::Mat _nncosine_distance(const cv::Mat& x, const cv::Mat& y);

    float matching_threshold;
    int feature_dim;
    int budget;
    std::map<int, cv::Mat> gallery;
};
