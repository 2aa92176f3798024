#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "kova/export.h"

namespace kova {

class Tensor;

// A first-in-first-out queue of tensor maps (name to tensor) shared between threads; every
// operation holds the queue's mutex. It owns the maps, never the tensors: destruction leaves
// every tensor alone, clear_data deletes them.
class KOVA_API TensorMapQueue {
public:
    // Moves the map in at the back (no capacity limit); returns 0.
    int push_data(std::map<std::string, Tensor*> data);
    // Moves the front map into `data` (cleared first) and returns 0; returns 1 and leaves
    // `data` untouched when the queue is empty.
    int get_data(std::map<std::string, Tensor*>& data);
    // The number of queued maps.
    int get_queue_size();
    // Deletes every tensor of every queued map (a tensor queued twice once) and empties the
    // queue; returns 0.
    int clear_data();

private:
    std::mutex mutex_;
    std::deque<std::map<std::string, Tensor*>> queue_;
};

}  // namespace kova
