#pragma once

#include <memory>
#include <vector>

#include "kova/detection.h"
#include "kova/export.h"

namespace kova {

class Tensor;

// Status of a DeepSORT frame whose features were refused; the tracker is left untouched.
constexpr int KOVA_TRACKER_FEATURE_REFUSED = 50003;

// Track tuples of all controllers: x1 = trunc(x1), y1 = trunc(y1), x2 = trunc(x1) + trunc(width),
// y2 = trunc(y1) + trunc(height); detection tuples become records with width = x2 - x1, height = y2 - y1.

// SORT: motion-only tracking; one process call per frame. Identities start at 1 per controller.
class KOVA_API sort_tracker_controller {
public:
    sort_tracker_controller(float max_iou_distance = 0.7f, int max_age = 30, int n_init = 3);
    ~sort_tracker_controller();
    sort_tracker_controller(const sort_tracker_controller&) = delete;
    sort_tracker_controller& operator=(const sort_tracker_controller&) = delete;

    // One frame: the reported tracks (every live track in the first two frames, then the confirmed
    // tracks matched in this frame or the previous one), score 1.0.
    std::vector<TrackTuple> process(const std::vector<DetectionTuple>& detections);

    class sort_tracker_controller_cc;

private:
    std::unique_ptr<sort_tracker_controller_cc> _impl;
};

// DeepSORT with caller-supplied features, one feature per detection in the same order.
// A frame whose features are refused (count differs from the detections, a float row shorter
// than k_feature_dim, a tensor that is not float32, holds fewer than k_feature_dim values or has
// no host memory to read) leaves the tracker untouched.
class KOVA_API deepsort_tracker_controller {
public:
    // Throws KovaRuntimeError "invalid argument" for nn_budget or k_feature_dim below 1.
    deepsort_tracker_controller(float max_cosine_distance, int nn_budget, int k_feature_dim,
                                float max_iou_distance = 0.7f, int max_age = 30, int n_init = 3);
    ~deepsort_tracker_controller();
    deepsort_tracker_controller(const deepsort_tracker_controller&) = delete;
    deepsort_tracker_controller& operator=(const deepsort_tracker_controller&) = delete;

    // Append the reported tracks (score 1.0) to `out`; 0, or KOVA_TRACKER_FEATURE_REFUSED with
    // nothing appended. Tensors that own host memory are read there without synchronisation;
    // tensors owning only device memory are synchronised to host first.
    int process(const std::vector<DeteObjRect>& detections, std::vector<Tensor>& features,
                std::vector<TrackObjRect>& out);
    int process(const std::vector<DeteObjRect>& detections, std::vector<std::vector<float>>& features,
                std::vector<TrackObjRect>& out);
    // Tuple forms; a refused frame throws KovaRuntimeError with the reason.
    std::vector<TrackTuple> process(const std::vector<DetectionTuple>& detections, std::vector<Tensor>& features);
    std::vector<TrackTuple> process(const std::vector<DetectionTuple>& detections,
                                    std::vector<std::vector<float>>& features);

    class deepsort_tracker_controller_cc;

private:
    std::unique_ptr<deepsort_tracker_controller_cc> _impl;
};

// ByteTrack; identities come from one process-wide counter shared by all ByteTrack controllers.
class KOVA_API bytetrack_tracker_controller {
public:
    bytetrack_tracker_controller(int frame_rate = 30, int track_buffer = 30);
    ~bytetrack_tracker_controller();
    bytetrack_tracker_controller(const bytetrack_tracker_controller&) = delete;
    bytetrack_tracker_controller& operator=(const bytetrack_tracker_controller&) = delete;

    // Replaces `out` with this frame's confirmed tracks (with their scores); returns 0.
    int process(const std::vector<DeteObjRect>& detections, std::vector<TrackObjRect>& out);
    std::vector<TrackTuple> process(const std::vector<DetectionTuple>& detections);

    class bytetrack_tracker_controller_cc;

private:
    std::unique_ptr<bytetrack_tracker_controller_cc> _impl;
};

}  // namespace kova
