/*
 * Runs sort_tracker_controller on a worker thread. push_data copies a frame into a bounded input
 * queue and refuses it when full. The worker starts on the first push, processes frames in order,
 * and puts each result or its exception into a ResultQueue. get_result_npy takes the oldest
 * result, and the destructor stops the results before the worker.
 */
#include "kova/tracker_controllers_async.h"

#include <exception>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "internal/bounded_queue.h"
#include "internal/gil_release.h"
#include "internal/worker.h"
#include "kova/status.h"
#include "kova/tracker_controllers.h"
#include "zodezud/result_queue.h"
#include "zodezud/tracker_worker.h"

namespace kova {

class sort_tracker_controller_async::sort_tracker_controller_async_cc {
public:
    sort_tracker_controller_async_cc(float max_iou_distance, int max_age, int n_init, int input_queue_size,
                                     int result_queue_size)
        : input(static_cast<size_t>(input_queue_size)), results(result_queue_size),
          controller(max_iou_distance, max_age, n_init) {}

    void start() {
        // call_once makes concurrent first pushes start only one worker. Passing results.control()
        // sends a failure of the worker itself to the result side.
        std::call_once(start_once, [this] { worker.start([this] { work(); }, input, results.control()); });
    }

    // Ends at stop: frames still queued are dropped with the input.
    void work() {
        // pop returns nothing once the input is closed, which ends the loop.
        while (std::optional<std::vector<DetectionTuple>> frame = input.pop()) {
            std::vector<TrackTuple> result;
            // A throw from process is caught into error and delivered with its frame's result.
            const std::exception_ptr error = detail::run_frame(
                result, "sort", [&](std::vector<TrackTuple>& out) { out = controller.process(*frame); });
            // put fails only after stop, so the worker quits.
            if (!results.put(std::move(result), error)) {
                SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
                return;
            }
        }
        SPDLOG_INFO("sort_tracker_worker Thread Exit");
    }

    void shut_down() {
        // Results are stopped first, so a worker waiting for room in put wakes and returns before
        // the worker is stopped.
        results.stop();
        worker.stop();
    }

    detail::BoundedQueue<std::vector<DetectionTuple>> input;
    detail::ResultQueue<std::vector<TrackTuple>> results;
    std::once_flag start_once;
    sort_tracker_controller controller;
    detail::Worker worker;  // last: joined before the rest goes
};

sort_tracker_controller_async::sort_tracker_controller_async(float max_iou_distance, int max_age, int n_init,
                                                             int input_queue_size, int result_queue_size)
    : _impl(std::make_unique<sort_tracker_controller_async_cc>(max_iou_distance, max_age, n_init,
                                                               detail::checked_queue_size(input_queue_size),
                                                               detail::checked_queue_size(result_queue_size))) {}

sort_tracker_controller_async::~sort_tracker_controller_async() {
    detail::GilRelease gil;
    _impl->shut_down();
}

int sort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections) {
    detail::GilRelease gil;
    _impl->start();
    std::vector<DetectionTuple> frame = detections;
    // OnFull::refuse returns at once instead of waiting: 0 when queued, -1 after shutdown, -2 when
    // the queue is full.
    switch (_impl->input.push(std::move(frame), detail::OnFull::refuse)) {
    case detail::PushResult::pushed:
        return 0;
    case detail::PushResult::closed:
        SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
        return -1;
    default:
        return -2;
    }
}

std::vector<TrackTuple> sort_tracker_controller_async::get_result_npy() {
    detail::GilRelease gil;
    // Waits for the oldest result, rethrows its frame's exception, and throws once stopped with
    // nothing left.
    return _impl->results.take();
}

}  // namespace kova
