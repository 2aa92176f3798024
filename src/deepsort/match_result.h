#pragma once

#include <utility>
#include <vector>

// One matching: (track index, detection index) pairs and the indices left over,
// each list in the order the matcher fills it.
struct t {
    std::vector<std::pair<int, int>> matches;
    std::vector<int> unmatched_tracks;
    std::vector<int> unmatched_detections;
};
