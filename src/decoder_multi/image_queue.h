#pragma once

#include <chrono>
#include <optional>

#include "cvwrapper/tqimage.h"
#include "internal/bounded_queue.h"

namespace kova::detail {

// The images handed between the threads of the decode and pre-processing pipelines: the kit's
// queue, with the codes of the public image queue for what never waits, and the kit's waits.
// Images enter and leave by move. Any number of threads may call any member at once.
class ImageQueue {
public:
    // Throws KovaRuntimeError "invalid argument" for a capacity below 1.
    explicit ImageQueue(int capacity);

    // 0 queued (image moved in, left empty), 1 full or closed (image untouched).
    int push(TQImage& image) { return offer(image, OnFull::refuse) == PushResult::pushed ? 0 : 1; }
    // The kit's push: the image is moved in when the result is pushed or dropped_oldest.
    PushResult offer(TQImage& image, OnFull on_full) { return queue_.push(std::move(image), on_full); }
    // 0 popped into `image` (what it held is released first), 1 empty (image untouched).
    int pop(TQImage& image) { return take(queue_.try_pop(), image); }
    // As pop, waiting for an image unless the queue closes first.
    int pop_wait(TQImage& image) { return take(queue_.pop(), image); }
    // As pop, waiting up to `timeout` for an image unless the queue closes first.
    template <typename Rep, typename Period>
    int pop_for(TQImage& image, const std::chrono::duration<Rep, Period>& timeout) {
        return take(queue_.pop_for(timeout), image);
    }
    // One look for a reader that waits for the end: 0 popped into `image`, -1 closed with nothing
    // left (so nothing can come any more), 1 nothing there yet. The end is judged under the
    // queue's lock, so an image queued just before the close is never left behind a -1.
    int take_or_end(TQImage& image) {
        if (pop(image) == 0) return 0;
        return queue_.finished() ? -1 : 1;
    }
    // 0 dropped (the oldest image is released at once), 1 empty.
    int drop() { return queue_.try_pop() ? 0 : 1; }
    // Empties the queue and releases every image it held; always 0.
    int reset() {
        queue_.take_all();
        return 0;
    }
    // Waits until a push would find room (true) or the queue closes (false).
    bool wait_room() { return queue_.wait_room(); }
    // The kit's wait for a condition on the number of queued images, and its wake-up.
    template <typename Ready>
    bool wait_items(Ready ready) {
        return queue_.wait_items(ready);
    }
    void wake() { queue_.wake(); }
    // Wakes every waiter; pushes fail from now on, queued images can still be popped.
    void close() { queue_.close(CloseMode::drain); }

    int size() const { return static_cast<int>(queue_.size()); }
    int capacity() const { return static_cast<int>(queue_.capacity()); }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= capacity(); }

private:
    static int take(std::optional<TQImage> item, TQImage& image) {
        if (!item) return 1;
        image = std::move(*item);
        return 0;
    }

    BoundedQueue<TQImage> queue_;
};

}  // namespace kova::detail
