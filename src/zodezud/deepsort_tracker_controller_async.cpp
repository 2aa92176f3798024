/*
 * Runs the synchronous DeepSORT controller on a worker thread. Each push_data call copies and
 * checks the frame's features on the caller's thread, fixes the feature kind at the first accepted
 * push, and queues the frame on an unbounded input queue. One worker pops frames in order, runs
 * each through the controller, and puts the tracks together with any captured exception into a
 * result queue sized by queue_size; get_result takes from that queue. Shutdown stops the result
 * queue before stopping the worker, and the GIL is released around the calls that may wait.
 */
#include "kova/tracker_controllers_async.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <optional>
#include <variant>

#include <spdlog/spdlog.h>

#include "internal/bounded_queue.h"
#include "internal/gil_release.h"
#include "internal/worker.h"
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
    // Stays NoKind until the first push that passes its checks.
    enum FeatureKind { NoKind, FloatRows, Tensors };

    // One queued frame; its features are of the kind fixed at the first push.
    struct Frame {
        std::vector<DeteObjRect> detections;
        // The alternative held always matches `kind`, because start rejects any push of the other
        // kind.
        std::variant<std::vector<std::vector<float>>, std::vector<Tensor>> features;
    };

    deepsort_tracker_controller_async_cc(float max_cosine_distance, int nn_budget, int k_feature_dim,
                                         float max_iou_distance, int max_age, int n_init, int queue_size)
        : k_feature_dim(k_feature_dim),
          input(detail::BoundedQueue<Frame>::unbounded),
          results(queue_size),
          controller(max_cosine_distance, nn_budget, k_feature_dim, max_iou_distance, max_age, n_init) {}

    // Fixes the feature kind at the first push and starts the worker; later pushes must match.
    void start(FeatureKind wanted) {
        // The mutex makes concurrent first pushes start exactly one worker and agree on a single
        // kind.
        std::lock_guard<std::mutex> lock(start_mutex);
        if (kind == NoKind) {
            kind = wanted;
            const char* word = wanted == FloatRows ? "float" : "tensor";
            // `word` ("float" or "tensor") only labels the worker's exit log line.
            worker.start([this, word] { work(word); }, input, results.control());
        } else if (kind != wanted) {
            SPDLOG_ERROR("deepsort_tracker_controller_async serves the feature kind of its first push");
            // A push of the other kind throws before queuing, so the frame is dropped.
            throw KovaRuntimeError("feature kind differs from the first push");
        }
    }

    template <typename Features>
    int push(const std::vector<DeteObjRect>& detections, Features& features, FeatureKind kind_of_push) {
        // The GIL stays released while features are copied, checked and queued.
        detail::GilRelease gil;
        // The copy is what the worker will read, so it is the one checked; a frame refused
        // here (or a failing copy) queues nothing and fixes no feature kind.
        Features copy = features;
        const std::string refusal = detail::features_refusal(copy, detections.size(), k_feature_dim);
        if (!refusal.empty()) {
            SPDLOG_ERROR("deepsort frame refused: {}", refusal);
            throw KovaRuntimeError(refusal);
        }
        // A kind mismatch throws here, after the copy passed its checks and before anything is
        // queued.
        start(kind_of_push);
        input.push(Frame{detections, std::move(copy)});
        // Always returns 0; every failure is reported by throwing.
        return 0;
    }

    // Ends at stop: frames still queued are dropped with the input.
    void work(const char* word) {
        const auto exit_line = [word] { SPDLOG_INFO("Deepsort_tracker_worker_{} Thread Exit", word); };
        // The loop ends when pop yields no frame, which is how a stopped input ends the worker.
        while (std::optional<Frame> frame = input.pop()) {
            std::vector<TrackObjRect> result;
            const auto begin = std::chrono::steady_clock::now();
            // An exception from the frame comes back from run_frame and is handed to results with
            // the frame's result, so one bad frame does not end the worker.
            const std::exception_ptr error = detail::run_frame(result, "deepsort", [&](std::vector<TrackObjRect>& out) {
                // std::visit picks the controller overload for the stored kind; tensor features go
                // through the host-memory gathering that may copy from the device.
                const int status = std::visit(
                    [&](auto& features) { return controller.process(frame->detections, features, out); },
                    frame->features);
                // A nonzero status becomes an exception so that it reaches the consumer along with
                // that frame's result.
                if (status != 0)
                    throw KovaRuntimeError("deepsort frame refused: its features are unusable (status 50003)");
            });
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
            // Printed only after set_processing_timer(true); the flag is atomic because it is set
            // from another thread.
            if (processing_timer) std::cout << "deepsort processing time: " << elapsed.count() << " s" << std::endl;
            // When put returns false the result queue has been stopped, so the worker leaves
            // without processing the frames still queued.
            if (!results.put(std::move(result), error)) break;
        }
        exit_line();
    }

    void shut_down() {
        // Stopping results first lets a worker waiting in put get false and leave its loop before
        // worker.stop waits for it.
        results.stop();
        worker.stop();
    }

    const int k_feature_dim;
    detail::BoundedQueue<Frame> input;
    detail::ResultQueue<std::vector<TrackObjRect>> results;
    std::mutex start_mutex;
    FeatureKind kind = NoKind;
    std::atomic<bool> processing_timer{false};
    deepsort_tracker_controller controller;
    detail::Worker worker;  // last: joined before the rest goes
};

deepsort_tracker_controller_async::deepsort_tracker_controller_async(float max_cosine_distance, int nn_budget,
                                                                     int k_feature_dim, float max_iou_distance,
                                                                     int max_age, int n_init, int queue_size)
    : _impl(std::make_unique<deepsort_tracker_controller_async_cc>(max_cosine_distance, nn_budget, k_feature_dim,
                                                                   max_iou_distance, max_age, n_init,
                                                                   detail::checked_queue_size(queue_size))) {}

deepsort_tracker_controller_async::~deepsort_tracker_controller_async() {
    SPDLOG_INFO("deepsort_tracker_controller_async finish work!");
    // The GIL is released so it is not held while shut_down waits for the worker.
    detail::GilRelease gil;
    _impl->shut_down();
}

int deepsort_tracker_controller_async::push_data(const std::vector<DeteObjRect>& detections,
                                                 std::vector<std::vector<float>>& features) {
    return _impl->push(detections, features, deepsort_tracker_controller_async_cc::FloatRows);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DeteObjRect>& detections,
                                                 std::vector<Tensor>& features) {
    return _impl->push(detections, features, deepsort_tracker_controller_async_cc::Tensors);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections,
                                                 std::vector<std::vector<float>>& features) {
    // Tuples are converted to records and then take the same path as record pushes, including the
    // kind check.
    return push_data(detail::to_records(detections), features);
}

int deepsort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections,
                                                 std::vector<Tensor>& features) {
    return push_data(detail::to_records(detections), features);
}

std::vector<TrackObjRect> deepsort_tracker_controller_async::get_result() {
    detail::GilRelease gil;
    // The GIL is released while take waits for the next result.
    return _impl->results.take();
}

std::vector<TrackTuple> deepsort_tracker_controller_async::get_result_npy() {
    // Tuple conversion happens after take, on the caller's thread.
    return detail::to_tuples(get_result());
}

// Affects frames whose processing ends after the flag changes.
void deepsort_tracker_controller_async::set_processing_timer(bool on) { _impl->processing_timer = on; }

}  // namespace kova
