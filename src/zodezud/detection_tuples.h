#pragma once

#include <vector>

#include "kova/detection.h"

namespace kova::detail {

// How record edges become the integers of a detection tuple.
enum class EdgeRounding {
    nearest,   // halves upward, in double precision
    truncate,  // toward zero (the synchronous YOLOv5 class's rule)
};

DetectionTuple detection_tuple(const DeteObjRect& r, EdgeRounding rounding);
std::vector<DetectionTuple> detection_tuples(const std::vector<DeteObjRect>& records, EdgeRounding rounding);
std::vector<std::vector<DetectionTuple>> detection_tuple_lists(const std::vector<std::vector<DeteObjRect>>& lists,
                                                               EdgeRounding rounding);

}  // namespace kova::detail
