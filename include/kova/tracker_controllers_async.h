#pragma once

#include <memory>
#include <vector>

#include "kova/detection.h"
#include "kova/export.h"

namespace kova {

class Tensor;

// A SORT controller on a worker thread of its own (started by the first push). Results come
// back in push order, one per accepted push. push_data and get_result_npy release the Python
// interpreter lock while they work when the calling thread holds it.
class KOVA_API sort_tracker_controller_async {
public:
    // Throws KovaRuntimeError "invalid argument" for a queue size below 1.
    sort_tracker_controller_async(float max_iou_distance = 0.7f, int max_age = 30, int n_init = 3,
                                  int input_queue_size = 10, int result_queue_size = 10);
    // Stops the worker (after at most the frame in progress), wakes every waiter and joins.
    ~sort_tracker_controller_async();
    sort_tracker_controller_async(const sort_tracker_controller_async&) = delete;
    sort_tracker_controller_async& operator=(const sort_tracker_controller_async&) = delete;

    // 0 queued, -2 input queue full (frame dropped), -1 stopping.
    int push_data(const std::vector<DetectionTuple>& detections);
    // The next result; blocks until there is one. Throws what the worker failed with for that
    // frame, or KovaRuntimeError "tracker controller stopped" once the controller stops.
    std::vector<TrackTuple> get_result_npy();

    class sort_tracker_controller_async_cc;

private:
    std::unique_ptr<sort_tracker_controller_async_cc> _impl;
};

// A DeepSORT controller on a worker thread of its own. The first accepted push fixes the kind
// of features (float rows or tensors) for the controller's life. Pushed data is copied.
class KOVA_API deepsort_tracker_controller_async {
public:
    // Throws KovaRuntimeError "invalid argument" for nn_budget, k_feature_dim or queue_size below 1.
    deepsort_tracker_controller_async(float max_cosine_distance, int nn_budget, int k_feature_dim,
                                      float max_iou_distance = 0.7f, int max_age = 30, int n_init = 3,
                                      int queue_size = 10);
    // Stops the worker (after at most the frame in progress), wakes every waiter and joins.
    ~deepsort_tracker_controller_async();
    deepsort_tracker_controller_async(const deepsort_tracker_controller_async&) = delete;
    deepsort_tracker_controller_async& operator=(const deepsort_tracker_controller_async&) = delete;

    // Queue one frame; 0. Throws KovaRuntimeError with the reason (nothing queued) when the
    // features are refused as by deepsort_tracker_controller, or their kind differs from the
    // first accepted push's; a failing tensor copy propagates.
    int push_data(const std::vector<DeteObjRect>& detections, std::vector<std::vector<float>>& features);
    int push_data(const std::vector<DeteObjRect>& detections, std::vector<Tensor>& features);
    int push_data(const std::vector<DetectionTuple>& detections, std::vector<std::vector<float>>& features);
    int push_data(const std::vector<DetectionTuple>& detections, std::vector<Tensor>& features);
    // The next frame's tracks; blocks until there is one. Throws KovaRuntimeError for a frame the
    // tracker refused or failed on, and "tracker controller stopped" once the controller stops.
    std::vector<TrackObjRect> get_result();
    std::vector<TrackTuple> get_result_npy();
    // Print "deepsort processing time: <seconds> s" after each frame.
    void set_processing_timer(bool on);

    class deepsort_tracker_controller_async_cc;

private:
    std::unique_ptr<deepsort_tracker_controller_async_cc> _impl;
};

}  // namespace kova
