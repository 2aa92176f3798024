#pragma once

// The image unit's parallel loops: a loop's rows are cut into stripes sized by its work and run on
// the unit's own worker pool, the calling thread taking stripes too.

#include <cstdint>

#include <opencv2/core/types.hpp>

#include "worker_pool.h"

namespace tqcv_emu {

// The pool every loop of the unit shares, started by the first loop and joined when the library is
// unloaded. Its threads, the caller included: TQEMU_IMAGE_THREADS (1 to 256), by default the cores
// the process may run on.
WorkerPool& image_workers();

// The pool's threads for a TQEMU_IMAGE_THREADS value (null when unset) on a host of `cores` cores.
int image_threads(const char* setting, int cores);

// Work of one stripe at least, in nanoseconds on one core: handing a stripe to a worker (waking it,
// moving its data between caches) costs some microseconds, which less work than this would not repay.
// A worker that wakes late finds its stripes taken by the caller, so small stripes cost little more.
constexpr double kStripeNanoseconds = 25e3;

// Stripes for a loop of `items` items and `nanoseconds` of work on one core: one per
// kStripeNanoseconds, at most one per item and per thread.
int stripe_count(double nanoseconds, int items, int threads);

// Calls body(cv::Range) on consecutive parts of `range` that together cover it once. `nanoseconds`
// estimates the whole loop's work on one core; loops of less than two stripes' work run on the
// calling thread alone.
template <typename Body>
void parallel_for(const cv::Range& range, double nanoseconds, const Body& body) {
    const int items = range.size();
    if (items <= 0) return;
    WorkerPool& pool = image_workers();
    const int stripes = stripe_count(nanoseconds, items, pool.threads());
    pool.run(stripes, [&](int stripe) {
        const auto at = [&](int s) { return range.start + static_cast<int>(static_cast<int64_t>(items) * s / stripes); };
        body(cv::Range(at(stripe), at(stripe + 1)));
    });
}

}  // namespace tqcv_emu
