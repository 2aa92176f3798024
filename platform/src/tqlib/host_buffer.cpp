#include "host_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tqemu {

HostBuffer::HostBuffer(size_t size) : size_(size) {
    // Zero-size memory still gets a distinct, valid pointer.
    const size_t bytes = size == 0 ? 1 : size;
    if (bytes >= kPageThreshold) {
        // Short of host memory, the pages left unbacked are backed on first touch instead.
        const int backed = bytes <= kLargestBacked ? MAP_POPULATE : 0;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | backed,
                       -1, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<char*>(p);
            mapped_ = bytes;
        }
    } else {
        data_ = static_cast<char*>(std::calloc(1, bytes));
    }
}

HostBuffer::~HostBuffer() {
    if (mapped_ != 0) {
        munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
}

}  // namespace tqemu
