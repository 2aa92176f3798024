/*
 * A mutex-guarded FIFO of name-to-tensor maps. Producers push whole maps and consumers pop the
 * oldest one. The queue holds only raw pointers until clear_data, which deletes the tensors of
 * every map still queued.
 */
#include "kova/tensor_map_queue.h"

#include <algorithm>
#include <vector>

#include "kova/tensor.h"

namespace kova {

int TensorMapQueue::push_data(std::map<std::string, Tensor*> data) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(data));
    return 0;
}

int TensorMapQueue::get_data(std::map<std::string, Tensor*>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // On an empty queue this returns 1 and leaves `data` as it was; a return of 0 means the oldest
    // map was moved out.
    if (queue_.empty()) return 1;
    data.clear();
    data = std::move(queue_.front());
    queue_.pop_front();
    return 0;
}

int TensorMapQueue::get_queue_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(queue_.size());
}

int TensorMapQueue::clear_data() {
    // Pointers are gathered under the lock but deleted after it is released, so tensor destructors
    // never run while other threads wait on the queue.
    std::vector<Tensor*> tensors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& map : queue_) {
            for (const auto& entry : map) tensors.push_back(entry.second);
        }
        queue_.clear();
    }
    // A tensor queued under two names or in two items is deleted once.
    std::sort(tensors.begin(), tensors.end());
    tensors.erase(std::unique(tensors.begin(), tensors.end()), tensors.end());
    for (Tensor* tensor : tensors) delete tensor;
    return 0;
}

}  // namespace kova
