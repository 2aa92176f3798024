#include "host_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

void HostBuffer::zero(char* data, size_t size) {
    if (size > kLargestBacked) {
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
        const uintptr_t end = begin + size;
        const uintptr_t first = (begin + page - 1) / page * page;
        const uintptr_t last = end / page * page;
        // Private anonymous pages read as zeros again once given back.
        if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
            std::memset(data, 0, first - begin);
            std::memset(reinterpret_cast<char*>(last), 0, end - last);
            return;
        }
    }
    std::memset(data, 0, size);
}

HostBuffer::~HostBuffer() {
    if (mapped_ != 0) {
        munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
}

}  // namespace tqemu
