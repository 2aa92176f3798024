#include "kova/tracker_controllers_async.h"

#include <deque>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "internal/gil_release.h"
#include "kova/status.h"
#include "kova/tracker_controllers.h"
#include "zodezud/result_queue.h"
#include "zodezud/tracker_worker.h"

namespace kova {

class sort_tracker_controller_async::sort_tracker_controller_async_cc {
public:
    sort_tracker_controller_async_cc(float max_iou_distance, int max_age, int n_init, int input_queue_size,
                                     int result_queue_size)
        : input_queue_size(input_queue_size), results(result_queue_size),
          controller(max_iou_distance, max_age, n_init) {}

    void start() {
        std::call_once(start_once, [this] {
            input.thread = std::thread([this] { work(); });
            input.started = true;
        });
    }

    void work() {
        for (;;) {
            std::vector<DetectionTuple> frame;
            {
                std::unique_lock<std::mutex> lock(input.mutex);
                input.ready.wait(lock, [&] { return input.stop.load() || !input_queue.empty(); });
                if (input.stop) {
                    SPDLOG_INFO("sort_tracker_worker Thread Exit");
                    return;
                }
                frame = std::move(input_queue.front());
                input_queue.pop_front();
            }
            std::vector<TrackTuple> result;
            const std::exception_ptr error = detail::run_frame(
                result, "sort", [&](std::vector<TrackTuple>& out) { out = controller.process(frame); });
            if (!results.put(std::move(result), error)) {
                SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
                return;
            }
        }
    }

    const int input_queue_size;
    std::deque<std::vector<DetectionTuple>> input_queue;
    detail::ResultQueue<std::vector<TrackTuple>> results;
    detail::WorkerInput input;
    std::once_flag start_once;
    sort_tracker_controller controller;
};

sort_tracker_controller_async::sort_tracker_controller_async(float max_iou_distance, int max_age, int n_init,
                                                             int input_queue_size, int result_queue_size)
    : _impl(std::make_unique<sort_tracker_controller_async_cc>(max_iou_distance, max_age, n_init,
                                                               detail::checked_queue_size(input_queue_size),
                                                               detail::checked_queue_size(result_queue_size))) {}

sort_tracker_controller_async::~sort_tracker_controller_async() {
    detail::GilRelease gil;
    _impl->input.shut_down(_impl->results);
}

int sort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections) {
    detail::GilRelease gil;
    _impl->start();
    {
        std::lock_guard<std::mutex> lock(_impl->input.mutex);
        if (static_cast<int>(_impl->input_queue.size()) >= _impl->input_queue_size) return -2;
        if (_impl->input.stop) {
            SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
            return -1;
        }
        _impl->input_queue.push_back(detections);
    }
    _impl->input.ready.notify_one();
    return 0;
}

std::vector<TrackTuple> sort_tracker_controller_async::get_result_npy() {
    detail::GilRelease gil;
    return _impl->results.take();
}

}  // namespace kova
