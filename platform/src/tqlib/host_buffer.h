#pragma once

#include <cstddef>

namespace tqemu {

// Zero-filled host memory that backs emulated device memory or a host mapping. Large buffers come
// straight from anonymous pages, backed when obtained as device memory is, so that the first frame
// written into a block does not stop at every page. Blocks of more than kLargestBacked bytes are
// backed as they are touched: a caller probing the budget with gigabytes it never writes does not
// pay for them in host memory.
class HostBuffer {
public:
    // From this size on, memory comes as anonymous pages.
    static constexpr size_t kPageThreshold = 256 * 1024;
    // Anonymous pages are backed at once up to this size.
    static constexpr size_t kLargestBacked = 64u << 20;

    explicit HostBuffer(size_t size);
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    // Zeroes [data, data + size), which lies inside one buffer. A range longer than kLargestBacked lies
    // in pages backed as they are touched: the pages it covers whole are given back instead of written,
    // so a zero fill of gigabytes costs no host memory until they are written again.
    static void zero(char* data, size_t size);

    // False when the memory could not be obtained.
    bool ok() const { return data_ != nullptr; }
    char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes obtained as anonymous pages, 0 when from the C heap
};

}  // namespace tqemu
