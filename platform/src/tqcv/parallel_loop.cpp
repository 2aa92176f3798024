/*
 * Sizes the image unit's shared worker pool and the number of stripes a loop is cut into. The
 * thread count comes from TQEMU_IMAGE_THREADS when it is a whole number from 1 to 256, else from
 * the cores the process may run on. The pool is built once, on first use.
 */
#include "parallel_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>

namespace tqcv_emu {

namespace {

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    // Used when affinity cannot be read; hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

int image_threads(const char* setting, int cores) {
    if (setting == nullptr || *setting == '\0') return cores;
    char* end = nullptr;
    const long value = std::strtol(setting, &end, 10);
    // Trailing text such as "8x" leaves end short of the terminator and is rejected.
    if (*end == '\0' && value >= 1 && value <= 256) return static_cast<int>(value);
    std::fprintf(stderr, "tqemu: ignoring TQEMU_IMAGE_THREADS=%s (not a thread count in [1, 256])\n", setting);
    return cores;
}

WorkerPool& image_workers() {
    static WorkerPool pool(image_threads(std::getenv("TQEMU_IMAGE_THREADS"), available_cores()));
    return pool;
}

int stripe_count(double nanoseconds, int items, int threads) {
    // 100e3 ns over 1000 items on 8 threads gives 4 stripes; 10e3 ns gives 0.4, raised to 1.
    const double wanted = std::min({nanoseconds / kStripeNanoseconds, static_cast<double>(items), static_cast<double>(threads)});
    return std::max(1, static_cast<int>(wanted));
}

}  // namespace tqcv_emu
