#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "kova/detection.h"
#include "internal/int_rounding.h"

namespace kova::detail {

// Detection tuple to record: edges as float, width = x2 - x1, height = y2 - y1.
inline DeteObjRect to_record(const DetectionTuple& d) {
    const float x1 = static_cast<float>(std::get<0>(d));
    const float y1 = static_cast<float>(std::get<1>(d));
    const float x2 = static_cast<float>(std::get<2>(d));
    const float y2 = static_cast<float>(std::get<3>(d));
    return DeteObjRect{std::get<4>(d), std::get<5>(d), x1, y1, x2, y2, x2 - x1, y2 - y1};
}

inline std::vector<DeteObjRect> to_records(const std::vector<DetectionTuple>& tuples) {
    std::vector<DeteObjRect> records;
    records.reserve(tuples.size());
    for (const auto& d : tuples) records.push_back(to_record(d));
    return records;
}

// Track record to tuple: truncated left and top, right and bottom as integer sums of the
// truncated edge and the truncated size. x2 and y2 of the record are not read.
inline TrackTuple to_tuple(const TrackObjRect& r) {
    const int x1 = trunc_to_int(r.x1);
    const int y1 = trunc_to_int(r.y1);
    const int x2 = trunc_to_int(static_cast<double>(x1) + trunc_to_int(r.width));
    const int y2 = trunc_to_int(static_cast<double>(y1) + trunc_to_int(r.height));
    return {x1, y1, x2, y2, r.class_id, r.score, r.track_id};
}

inline std::vector<TrackTuple> to_tuples(const std::vector<TrackObjRect>& records) {
    std::vector<TrackTuple> tuples;
    tuples.reserve(records.size());
    for (const auto& r : records) tuples.push_back(to_tuple(r));
    return tuples;
}

// The record of a reported box (left, top, width, height).
inline TrackObjRect track_record(const float* tlwh, int class_id, float score, int track_id) {
    return TrackObjRect{class_id, score, tlwh[0], tlwh[1], tlwh[0] + tlwh[2], tlwh[1] + tlwh[3],
                        tlwh[2], tlwh[3], track_id};
}

// SORT and DeepSORT report confirmed tracks matched in this or the previous frame, and
// every live track during a controller's first two frames.
template <typename TrackT>
bool is_reported(const TrackT& track, int frame_counter) {
    return (track.is_confirmed() && track.time_since_update <= 1) || frame_counter <= 2;
}

// A DETECTION_ROW's 1x4 box from a record.
inline cv::Mat tlwh_mat(float x, float y, float w, float h) {
    cv::Mat m(1, 4, CV_32F);
    float* v = m.ptr<float>(0);
    v[0] = x;
    v[1] = y;
    v[2] = w;
    v[3] = h;
    return m;
}

}  // namespace kova::detail
