#pragma once

// OpenCV's parallel loops, with their hand-offs made visible to the thread sanitizer.

#include <utility>

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tqcv_emu {

// cv::parallel_for_ runs the body on a pool the sanitizer cannot see into, so the caller's writes
// before the loop and the workers' writes read after it would look like races. Under the sanitizer
// each stripe acquires what the caller released before the loop and releases what it wrote, which
// the caller acquires once the loop returns; elsewhere this is cv::parallel_for_ itself.
template <typename Body>
void parallel_for(const cv::Range& range, Body&& body, double stripes = -1.0) {
#if defined(__SANITIZE_THREAD__)
    char started = 0, finished = 0;
    __tsan_release(&started);
    cv::parallel_for_(
        range,
        [&](const cv::Range& part) {
            __tsan_acquire(&started);
            body(part);
            __tsan_release(&finished);
        },
        stripes);
    __tsan_acquire(&finished);
#else
    cv::parallel_for_(range, std::forward<Body>(body), stripes);
#endif
}

}  // namespace tqcv_emu
