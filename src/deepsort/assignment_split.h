#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "deepsort/match_result.h"

// Sorts a solved assignment into `res`: `pairs` is the solver's Kx2 (row, column) result on
// `cost`, whose rows and columns stand for track_indices and detection_indices. Unassigned
// detections, then unassigned tracks, then each pair in solver order (a match, or both sides
// unmatched when its cost is above max_distance) are appended.
void split_assignment(const cv::Mat& pairs, const cv::Mat& cost, float max_distance,
                      const std::vector<int>& track_indices, const std::vector<int>& detection_indices, t& res);
