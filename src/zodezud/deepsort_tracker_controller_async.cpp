#include "kova/tracker_controllers_async.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "internal/gil_release.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tracker_controllers.h"
#include "zodezud/deepsort_frame.h"
#include "zodezud/result_queue.h"
#include "zodezud/tracker_worker.h"
#include "zodezud/track_conversions.h"

namespace kova {

class deepsort_tracker_controller_async::deepsort_tracker_controller_async_cc {
public:
    enum FeatureKind { NoKind, FloatRows, Tensors };

    deepsort_tracker_controller_async_cc(float max_cosine_distance, int nn_budget, int k_feature_dim,
                                         float max_iou_distance, int max_age, int n_init, int queue_size)
        : k_feature_dim(k_feature_dim),
          results(queue_size),
          controller(max_cosine_distance, nn_budget, k_feature_dim, max_iou_distance, max_age, n_init) {}

    // Fixes the feature kind at the first push and starts the worker; later pushes must match.
    void start(FeatureKind wanted) {
        std::lock_guard<std::mutex> lock(start_mutex);
        if (kind == NoKind) {
            kind = wanted;
            input.thread = wanted == FloatRows ? std::thread([this] { work(float_feature_queue, "float"); })
                                               : std::thread([this] { work(tensor_feature_queue, "tensor"); });
            input.started = true;
        } else if (kind != wanted) {
            SPDLOG_ERROR("deepsort_tracker_controller_async serves the feature kind of its first push");
            throw KovaRuntimeError("feature kind differs from the first push");
        }
    }

    template <typename Features>
    int push(const std::vector<DeteObjRect>& detections, Features& features, std::deque<Features>& queue,
             FeatureKind kind_of_push) {
        detail::GilRelease gil;
        // The copy is what the worker will read, so it is the one checked; a frame refused
        // here (or a failing copy) queues nothing and fixes no feature kind.
        Features copy = features;
        const std::string refusal = detail::features_refusal(copy, detections.size(), k_feature_dim);
        if (!refusal.empty()) {
            SPDLOG_ERROR("deepsort frame refused: {}", refusal);
            throw KovaRuntimeError(refusal);
        }
        start(kind_of_push);
        {
            std::lock_guard<std::mutex> lock(input.mutex);
            detection_queue.push_back(detections);
            queue.push_back(std::move(copy));
        }
        input.ready.notify_one();
        return 0;
    }

    template <typename Features>
    void work(std::deque<Features>& feature_queue, const char* word) {
        const auto exit_line = [word] { SPDLOG_INFO("Deepsort_tracker_worker_{} Thread Exit", word); };
        for (;;) {
            std::vector<DeteObjRect> detections;
            Features features;
            {
                std::unique_lock<std::mutex> lock(input.mutex);
                input.ready.wait(lock, [&] {
                    return input.stop.load() || (!detection_queue.empty() && !feature_queue.empty());
                });
                if (input.stop) {
                    exit_line();
                    return;
                }
                detections = std::move(detection_queue.front());
                detection_queue.pop_front();
                features = std::move(feature_queue.front());
                feature_queue.pop_front();
            }
            std::vector<TrackObjRect> result;
            const auto begin = std::chrono::steady_clock::now();
            const std::exception_ptr error = detail::run_frame(result, "deepsort", [&](std::vector<TrackObjRect>& out) {
                if (controller.process(detections, features, out) != 0)
                    throw KovaRuntimeError("deepsort frame refused: its features are unusable (status 50003)");
            });
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
            if (processing_timer) std::cout << "deepsort processing time: " << elapsed.count() << " s" << std::endl;
            if (!results.put(std::move(result), error)) {
                exit_line();
                return;
            }
        }
    }

    const int k_feature_dim;
    std::deque<std::vector<DeteObjRect>> detection_queue;
    std::deque<std::vector<Tensor>> tensor_feature_queue;
    std::deque<std::vector<std::vector<float>>> float_feature_queue;
    detail::ResultQueue<std::vector<TrackObjRect>> results;
    detail::WorkerInput input;
    std::mutex start_mutex;
    FeatureKind kind = NoKind;
    std::atomic<bool> processing_timer{false};
    deepsort_tracker_controller controller;
};

deepsort_tracker_controller_async::deepsort_tracker_controller_async(float max_cosine_distance, int nn_budget,
                                                                     int k_feature_dim, float max_iou_distance,
                                                                     int max_age, int n_init, int queue_size)
    : _impl(std::make_unique<deepsort_tracker_controller_async_cc>(max_cosine_distance, nn_budget, k_feature_dim,
                                                                   max_iou_distance, max_age, n_init,
                                                                   detail::checked_queue_size(queue_size))) {}

deepsort_tracker_controller_async::~deepsort_tracker_controller_async() {
    SPDLOG_INFO("deepsort_tracker_controller_async finish work!");
    detail::GilRelease gil;
    _impl->input.shut_down(_impl->results);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DeteObjRect>& detections,
                                                 std::vector<std::vector<float>>& features) {
    return _impl->push(detections, features, _impl->float_feature_queue, deepsort_tracker_controller_async_cc::FloatRows);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DeteObjRect>& detections,
                                                 std::vector<Tensor>& features) {
    return _impl->push(detections, features, _impl->tensor_feature_queue, deepsort_tracker_controller_async_cc::Tensors);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections,
                                                 std::vector<std::vector<float>>& features) {
    return push_data(detail::to_records(detections), features);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections,
                                                 std::vector<Tensor>& features) {
    return push_data(detail::to_records(detections), features);
}

std::vector<TrackObjRect> deepsort_tracker_controller_async::get_result() {
    detail::GilRelease gil;
    return _impl->results.take();
}

std::vector<TrackTuple> deepsort_tracker_controller_async::get_result_npy() {
    return detail::to_tuples(get_result());
}

void deepsort_tracker_controller_async::set_processing_timer(bool on) { _impl->processing_timer = on; }

}  // namespace kova
