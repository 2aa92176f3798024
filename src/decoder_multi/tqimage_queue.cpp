#include "cvwrapper/tqimage_queue.h"

#include <spdlog/spdlog.h>

#include "kova/status.h"

namespace kova {

namespace {

int checked_capacity(int capacity) {
    if (capacity < 1) {
        SPDLOG_ERROR("Image queue capacity must be at least 1, got {}", capacity);
        throw KovaRuntimeError("invalid argument");
    }
    return capacity;
}

}  // namespace

TQImageQueue::TQImageQueue(int capacity_)
    : capacity(checked_capacity(capacity_)), slots(new TQImage[capacity]) {}

TQImageQueue::~TQImageQueue() { Reset(); }

int TQImageQueue::size_locked() const {
    if (empty_flag) return 0;
    const int n = rear - front + 1;
    return n > 0 ? n : n + capacity;
}

bool TQImageQueue::IsEmpty() {
    std::lock_guard<std::mutex> lock(mutex);
    return empty_flag;
}

bool TQImageQueue::IsFull() {
    std::lock_guard<std::mutex> lock(mutex);
    return size_locked() == capacity;
}

int TQImageQueue::Push(TQImage& image) {
    std::lock_guard<std::mutex> lock(mutex);
    if (size_locked() == capacity) return 1;
    rear = (rear + 1) % capacity;
    slots[rear] = std::move(image);
    empty_flag = false;
    return 0;
}

int TQImageQueue::Pop(TQImage& image) {
    std::lock_guard<std::mutex> lock(mutex);
    if (empty_flag) return 1;
    image = std::move(slots[front]);
    if (front == rear) empty_flag = true;
    front = (front + 1) % capacity;
    return 0;
}

int TQImageQueue::Pop() {
    // A dropped image gives its device memory back now, not when its slot is reused.
    TQImage dropped;
    return Pop(dropped);
}

int TQImageQueue::Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0, n = size_locked(); i < n; ++i) {
        TQImage released = std::move(slots[(front + i) % capacity]);
    }
    empty_flag = true;
    front = 0;
    rear = -1;
    return 0;
}

int TQImageQueue::Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return size_locked();
}

int TQImageQueue::GetMaxQueueSize() { return capacity; }

}  // namespace kova
