#include "kova/tracker_controllers_async.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "kova/status.h"
#include "kova/tracker_controllers.h"
#include "zodezud/gil_release.h"
#include "zodezud/result_queue.h"

namespace kova {

class sort_tracker_controller_async::sort_tracker_controller_async_cc {
public:
    sort_tracker_controller_async_cc(float max_iou_distance, int max_age, int n_init, int input_queue_size,
                                     int result_queue_size)
        : input_queue_size(input_queue_size), results(result_queue_size),
          controller(max_iou_distance, max_age, n_init) {}

    void start() {
        std::call_once(start_once, [this] {
            worker = std::thread([this] { work(); });
            started = true;
        });
    }

    void work() {
        for (;;) {
            std::vector<DetectionTuple> frame;
            {
                std::unique_lock<std::mutex> lock(input_mutex);
                input_ready.wait(lock, [&] { return stop.load() || !input_queue.empty(); });
                if (stop) {
                    SPDLOG_INFO("sort_tracker_worker Thread Exit");
                    return;
                }
                frame = std::move(input_queue.front());
                input_queue.pop_front();
            }
            std::vector<TrackTuple> result;
            std::exception_ptr error;
            try {
                result = controller.process(frame);
            } catch (...) {
                SPDLOG_ERROR("sort tracker worker: a frame failed");
                error = std::current_exception();
            }
            if (!results.put(std::move(result), error)) {
                SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
                return;
            }
        }
    }

    const int input_queue_size;
    std::deque<std::vector<DetectionTuple>> input_queue;
    detail::ResultQueue<std::vector<TrackTuple>> results;
    std::mutex input_mutex;
    std::condition_variable input_ready;
    std::once_flag start_once;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::thread worker;
    sort_tracker_controller controller;
};

namespace {

int checked_queue_size(int size) {
    if (size < 1) {
        SPDLOG_ERROR("a tracker queue size must be at least 1, got {}", size);
        throw KovaRuntimeError("invalid argument");
    }
    return size;
}

}  // namespace

sort_tracker_controller_async::sort_tracker_controller_async(float max_iou_distance, int max_age, int n_init,
                                                             int input_queue_size, int result_queue_size)
    : _impl(std::make_unique<sort_tracker_controller_async_cc>(max_iou_distance, max_age, n_init,
                                                               checked_queue_size(input_queue_size),
                                                               checked_queue_size(result_queue_size))) {}

sort_tracker_controller_async::~sort_tracker_controller_async() {
    detail::GilRelease gil;
    {
        std::lock_guard<std::mutex> lock(_impl->input_mutex);
        _impl->stop = true;
        _impl->input_ready.notify_all();
    }
    _impl->results.stop();
    if (_impl->started) _impl->worker.join();
}

int sort_tracker_controller_async::push_data(const std::vector<DetectionTuple>& detections) {
    detail::GilRelease gil;
    _impl->start();
    {
        std::lock_guard<std::mutex> lock(_impl->input_mutex);
        if (static_cast<int>(_impl->input_queue.size()) >= _impl->input_queue_size) return -2;
        if (_impl->stop) {
            SPDLOG_INFO("sort_tracker_worker_tensor Thread Exit");
            return -1;
        }
        _impl->input_queue.push_back(detections);
    }
    _impl->input_ready.notify_one();
    return 0;
}

std::vector<TrackTuple> sort_tracker_controller_async::get_result_npy() {
    detail::GilRelease gil;
    return _impl->results.take();
}

}  // namespace kova
