/*
 * Wraps a bounded image queue behind an owned pointer. Each TQImageQueue call forwards directly to
 * the detail::ImageQueue it holds. The capacity is checked once, when that queue is built.
 */
#include "cvwrapper/tqimage_queue.h"

#include <spdlog/spdlog.h>

#include "decoder_multi/image_queue.h"
#include "kova/status.h"

namespace kova {

namespace {

size_t checked_image_queue_capacity(int capacity) {
    // A capacity of 0 or below is logged and refused with KovaRuntimeError. So the queue is never
    // built without room, and the size_t cast never sees a negative value.
    if (capacity < 1) {
        SPDLOG_ERROR("Image queue capacity must be at least 1, got {}", capacity);
        throw KovaRuntimeError("invalid argument");
    }
    return static_cast<size_t>(capacity);
}

}  // namespace

detail::ImageQueue::ImageQueue(int capacity) : queue_(checked_image_queue_capacity(capacity)) {}

TQImageQueue::TQImageQueue(int capacity) : impl(std::make_unique<detail::ImageQueue>(capacity)) {}

// The queue releases the images it still holds.
TQImageQueue::~TQImageQueue() = default;

bool TQImageQueue::IsEmpty() { return impl->empty(); }

bool TQImageQueue::IsFull() { return impl->full(); }

int TQImageQueue::Push(TQImage& image) { return impl->push(image); }

int TQImageQueue::Pop(TQImage& image) { return impl->pop(image); }

int TQImageQueue::Pop() { return impl->drop(); }

int TQImageQueue::Reset() { return impl->reset(); }

int TQImageQueue::Size() { return impl->size(); }

int TQImageQueue::GetMaxQueueSize() { return impl->capacity(); }

}  // namespace kova
