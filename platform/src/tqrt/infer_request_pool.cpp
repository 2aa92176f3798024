/*
 * A lease takes the newest idle request under the pool mutex, or creates one when none is idle.
 * Its destructor returns the request only after keep().
 */
#include "infer_request_pool.h"

namespace tqrt {

InferRequestPool::Lease::Lease(InferRequestPool& pool) : pool_(pool) {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (pool_.idle_.empty()) {
        request_ = pool_.model_.create_infer_request();
        return;
    }
    request_ = std::move(pool_.idle_.back());
    pool_.idle_.pop_back();
}

InferRequestPool::Lease::~Lease() {
    if (!keep_) return;
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.idle_.push_back(std::move(request_));
}

}  // namespace tqrt
