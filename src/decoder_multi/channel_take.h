#pragma once

#include <atomic>

namespace kova {

// One look at a channel's queue for a blocking read: 0 with the next frame, -1 when the channel has
// stopped and nothing is left, 1 when no frame is there yet. The decoding thread queues its last
// frame before it sets the stop flag, so the flag is read before the queue is looked at: a frame
// queued just before the stop is handed out, never left behind a -1.
template <typename Queue, typename Item>
int take_or_end(Queue& queue, Item& item, const std::atomic<bool>& stopped) {
    const bool ended = stopped.load();
    if (queue.Pop(item) == 0) return 0;
    return ended ? -1 : 1;
}

}  // namespace kova
