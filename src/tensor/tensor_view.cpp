/*
 * Builds tensors over part of another tensor's device memory. The first constructor aliases a byte
 * range of the source without copying, sharing its device address and its host pointer at the same
 * offset. The second copies a one- or two-dimensional rectangular slice, row by row, into newly
 * allocated, zeroed device memory.
 */
#include "tensor/tensor_cc.h"

namespace kova {

Tensor::Tensor(const Tensor& src, const std::vector<int>& shape, unsigned int offset, bool no_copy)
    : _impl(std::make_unique<Tensor_CC>()) {
    auto& t = *_impl;
    const auto& s = *src._impl;
    t.handle_ = s.handle_;
    t.dtype_ = s.dtype_;
    t.device_id_ = s.device_id_;
    t.shape_ = shape;
    if (!Tensor_CC::shape_valid(shape, t.esize())) {
        SPDLOG_ERROR("The input shape is invalid.");
        throw KovaTensorError("invalid shape");
    }
    if (!s.dev_valid()) {
        SPDLOG_ERROR("The source Tensor has no device memory.");
        throw KovaTensorError("invalid Tensor");
    }
    SPDLOG_DEBUG("Tensor init, type_size: {}", t.esize());
    const int64_t bytes = Tensor_CC::byte_count(shape, t.esize());
    // offset counts elements of the source type. Example: a 4x8 float source (128 bytes) with
    // offset 8 and shape {2,8} gives offset_bytes 32 and bytes 64, which lies inside the source.
    const int64_t offset_bytes = static_cast<int64_t>(offset) * t.esize();
    // The offset is tested first so the subtraction never goes negative.
    if (offset_bytes > s.data_size_ || bytes > s.data_size_ - offset_bytes) {
        SPDLOG_ERROR("The source Tensor's size is not enough.");
        throw KovaTensorError("size out of range");
    }
    if (!no_copy) {
        SPDLOG_ERROR("no_copy=false is not supported yet.");
        throw KovaTensorError("not supported");
    }
    t.data_size_ = bytes;
    tq_set_device_mem(&t.dev_data_, static_cast<unsigned int>(bytes), s.dev_addr() + offset_bytes);
    SPDLOG_DEBUG("Tensor init, dev_data_.u.device.device_addr: {}, size: {}", t.dev_addr(), bytes);
    // The host pointer is shifted by the same number of bytes to stay in line with the device
    // view; a source without host memory leaves it unset.
    if (s.sys_data_ != nullptr) t.sys_data_ = static_cast<unsigned char*>(s.sys_data_) + offset_bytes;
}

Tensor::Tensor(const Tensor& src, const std::vector<std::pair<int, int>>& pairs, bool d2d_flag)
    : _impl(std::make_unique<Tensor_CC>()) {
    const auto& s = *src._impl;
    std::vector<Range> ranges;
    for (const auto& [start, end] : pairs) {
        // Each pair is a half-open range [start, end) along one axis and must not be empty.
        if (start < 0 || start >= end) {
            SPDLOG_ERROR("Range is invalid!");
            throw KovaTensorError("size out of range");
        }
        ranges.push_back(Range{start, end});
    }
    if (ranges.size() > 2 || s.shape_.size() > 2) {
        SPDLOG_ERROR("slicing not support shape > 2");
        throw KovaTensorError("invalid argument");
    }
    if (ranges.empty() || ranges.size() != s.shape_.size()) {
        SPDLOG_ERROR("original tensor shape is not equal to slicing shape");
        throw KovaTensorError("invalid argument");
    }
    if (!s.dev_valid()) {
        SPDLOG_ERROR("no device mem from the original tensor");
        throw KovaTensorError("invalid Tensor");
    }
    std::vector<int> lengths;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].end > s.shape_[i]) {
            SPDLOG_ERROR("slicing range is larger than origin tensor");
            throw KovaTensorError("size out of range");
        }
        lengths.push_back(ranges[i].end - ranges[i].start);
    }

    auto& t = *_impl;
    t.handle_ = s.handle_;
    t.dtype_ = s.dtype_;
    t.shape_ = lengths;
    t.own_dev_data_ = true;
    const int64_t e = t.esize();
    t.alloc_device(t.count() * e, "tq_malloc_device_byte() err={}, size={}", "no enough device memory");
    t.zero_device();
    // data_size_ is read back from the allocated descriptor.
    t.data_size_ = tq_mem_get_device_size(t.dev_data_);

    auto copy_block = [&](int64_t dst_offset, int64_t src_offset, int64_t bytes) {
        if (d2d_flag)
            return tq_memcpy_d2d_byte(t.raw(), t.dev_data_, dst_offset, s.dev_data_, src_offset, bytes) == 0;
        tq_mem_desc_t from = tq_mem_from_device(s.dev_addr() + src_offset, static_cast<unsigned int>(bytes));
        tq_mem_desc_t to = tq_mem_from_device(t.dev_addr() + dst_offset, static_cast<unsigned int>(bytes));
        return tq_memcpy_c2c(s.raw(), s.raw(), from, to, true) == 0;
    };
    bool ok = true;
    if (ranges.size() == 1) {
        ok = copy_block(0, ranges[0].start * e, lengths[0] * e);
    } else {
        // One copy per selected row. Example: a 4x6 float source sliced {1,3},{2,5} copies 12
        // bytes from offset 32 to 0 and from offset 56 to 12. The loop stops at the first failure.
        for (int r = ranges[0].start; ok && r < ranges[0].end; ++r)
            ok = copy_block(static_cast<int64_t>(r - ranges[0].start) * lengths[1] * e,
                            (static_cast<int64_t>(r) * s.shape_[1] + ranges[1].start) * e, lengths[1] * e);
    }
    if (!ok) {
        SPDLOG_ERROR(d2d_flag ? "d2d failed" : "c2c failed");
        device_api_failed();
    }
}

}  // namespace kova
