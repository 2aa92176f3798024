#pragma once

#include <memory>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"

namespace kova {

namespace detail {
class ImageQueue;
}

// Queue of at most `capacity` images: the hand-over point between the threads of the decode and
// pre-processing pipelines. Images enter and leave by move; nothing is copied on the device.
// Any number of threads may call any operation at once. It never waits.
class KOVA_API TQImageQueue {
public:
    // Throws KovaRuntimeError "invalid argument" for a capacity below 1.
    explicit TQImageQueue(int capacity);
    ~TQImageQueue();
    TQImageQueue(const TQImageQueue&) = delete;
    TQImageQueue& operator=(const TQImageQueue&) = delete;

    bool IsEmpty();
    bool IsFull();
    // 0 queued (image moved in, left empty), 1 full (image untouched).
    int Push(TQImage& image);
    // 0 popped into `image` (what it held is released first), 1 empty (image untouched).
    int Pop(TQImage& image);
    // 0 dropped (the oldest image is released at once), 1 empty.
    int Pop();
    // Empties the queue and releases every image it held; always 0.
    int Reset();
    int Size();
    int GetMaxQueueSize();

private:
    std::unique_ptr<detail::ImageQueue> impl;
};

}  // namespace kova
