/*
 * Copies element runs between two tensors' host and device memory, and also copies whole tensors.
 * Each partial copy checks three things, each method in its own order: the types match, both runs
 * fit the element counts, and the memories it needs exist. It then turns element offsets and
 * lengths into bytes for one device-library call. sync_from and sync_to pass check_pair and then
 * hand over to copy_whole, which picks a route from the memories each side has.
 */
#include <cstring>
#include <vector>

#include "tensor/tensor_cc.h"

namespace kova {

namespace {

// True when [offset, offset + len) lies within `count` elements; negative values never do.
bool run_fits(int64_t count, int offset, int len) {
    // The sum is formed in 64 bits, so a large offset cannot wrap. With count 10, offset 8 and len
    // 2 fit but len 3 does not; len 0 at offset 10 fits.
    return offset >= 0 && len >= 0 && static_cast<int64_t>(offset) + len <= count;
}

// Logs the call and its return code, then throws; it never returns.
[[noreturn]] void device_copy_failed(const char* what, int ret) {
    SPDLOG_ERROR("{} failed, ret={}", what, ret);
    device_api_failed();
}

}  // namespace

// Copies len elements from src's host memory, starting at element offset_src, into this tensor's
// device memory at element offset_dst.
void Tensor::sync_s2d(Tensor& src, int offset_src, int offset_dst, int len) {
    auto& t = *_impl;
    auto& s = *src._impl;
    if (t.dtype_ != s.dtype_) {
        SPDLOG_ERROR("sync_s2d: Data types do not match!");
        throw DataTypeError("Dtype not match!");
    }
    if (!run_fits(s.count(), offset_src, len)) {
        SPDLOG_ERROR("sync_s2d: Source data out of bounds!");
        throw MemoryError("Source data out of bounds!");
    }
    if (!run_fits(t.count(), offset_dst, len)) {
        SPDLOG_ERROR("sync_s2d: Destination data out of bounds!");
        throw MemoryError("Destination data out of bounds!");
    }
    if (!s.sys_valid() || !t.dev_valid()) {
        SPDLOG_ERROR("Do not found device memory!");
        throw MemoryError("Do not found device memory!");
    }
    // For example, float32 with offset_src 3 and len 5 reads 20 bytes starting 12 bytes into the
    // source; the library takes these byte values as unsigned int.
    const int64_t e = t.esize();
    const int64_t bytes = len * e;
    double start = get_current_time_us();
    int ret = tq_memcpy_s2d_partial_offset(t.raw(), t.dev_data_, static_cast<unsigned char*>(s.sys_data_) + offset_src * e,
                                           static_cast<unsigned int>(bytes), static_cast<unsigned int>(offset_dst * e));
    print_time_use("sync_s2d", "tq_memcpy_s2d_partial", start);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_s2d_partial(sys_data={}, dev_data.addr={}, size={})", t.sys_data_, t.dev_addr(), bytes);
        throw MemoryError("tq_memcpy_s2d_partial failed!");
    }
}

// The reverse direction: len elements from src's device memory at offset_src into this tensor's
// host memory at offset_dst.
void Tensor::sync_d2s(Tensor& src, int offset_src, int offset_dst, int len) {
    auto& t = *_impl;
    auto& s = *src._impl;
    if (t.dtype_ != s.dtype_) {
        SPDLOG_ERROR("sync_d2s: Data types do not match!");
        throw DataTypeError("Dtype not match!");
    }
    if (!run_fits(s.count(), offset_src, len)) {
        SPDLOG_ERROR("sync_d2s: Source data out of bounds, offset_src:{}, len:{}, src_size:{}!", offset_src, len,
                     s.count());
        throw MemoryError("Source data out of bounds!");
    }
    if (!run_fits(t.count(), offset_dst, len)) {
        SPDLOG_ERROR("sync_d2s: Destination data out of bounds, offset_dst:{}, len:{}, dst_size:{}!", offset_dst, len,
                     t.count());
        throw MemoryError("Destination data out of bounds!");
    }
    if (!s.dev_valid()) {
        SPDLOG_ERROR("Data is not on the device!");
        throw MemoryError("Data is not on the device!");
    }
    if (!t.sys_valid()) {
        SPDLOG_ERROR("Do not found system memory!");
        throw MemoryError("Do not found system memory!");
    }
    // When this tensor's host memory is a mapping of its own device memory, that mapping is
    // invalidated before the copy writes into it.
    if (t.sys_data_mapped_) tq_mem_invalidate_device_mem(t.raw(), &t.dev_data_);
    const int64_t e = t.esize();
    double start = get_current_time_us();
    int ret = tq_memcpy_d2s_partial_offset(t.raw(), static_cast<unsigned char*>(t.sys_data_) + offset_dst * e,
                                           s.dev_data_, static_cast<unsigned int>(len * e),
                                           static_cast<unsigned int>(offset_src * e));
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_d2s_partial() err");
        throw MemoryError("tq_memcpy_d2s_partial failed!");
    }
    print_time_use("sync_d2s", "tq_memcpy_d2s_partial", start);
}

// Copies between device memories by byte offsets. Unlike its siblings, it checks device memory
// before bounds and throws KovaTensorError for every refusal.
void Tensor::sync_d2d(Tensor& src, int offset_src, int offset_dst, int len) {
    auto& t = *_impl;
    auto& s = *src._impl;
    if (t.dtype_ != s.dtype_) {
        SPDLOG_ERROR("sync_d2d: Data types do not match!");
        throw KovaTensorError("mismatch Tensor");
    }
    if (!t.dev_valid() || !s.dev_valid()) {
        SPDLOG_ERROR("sync_d2d: Data is not on the device!");
        throw KovaTensorError("invalid Tensor");
    }
    if (!run_fits(s.count(), offset_src, len)) {
        SPDLOG_ERROR("sync_d2d: Source data out of bounds, offset_src:{}, len:{}, src_size:{}!", offset_src, len,
                     s.count());
        throw KovaTensorError("size out of range");
    }
    if (!run_fits(t.count(), offset_dst, len)) {
        SPDLOG_ERROR("sync_d2d: Destination data out of bounds, offset_dst:{}, len:{}, dst_size:{}!", offset_dst, len,
                     t.count());
        throw KovaTensorError("size out of range");
    }
    const int64_t e = t.esize();
    int ret = tq_memcpy_d2d_byte(t.raw(), t.dev_data_, offset_dst * e, s.dev_data_, offset_src * e, len * e);
    if (ret != 0) device_copy_failed("sync_d2d: tq_memcpy_d2d_byte", ret);
}

// Reads len elements from src's device memory, one every stride_src elements, and writes them one
// every stride_dst elements here; the library also gets the element size.
void Tensor::sync_d2d_stride(Tensor& src, int stride_src, int stride_dst, int len) {
    auto& t = *_impl;
    auto& s = *src._impl;
    const int e = t.esize();
    // The destination stride must be 1, except for stride 4 from a contiguous source of one-byte
    // elements; any source stride of 1 or more is allowed.
    const bool strides_ok = stride_src >= 1 && (stride_dst == 1 || (stride_dst == 4 && stride_src == 1 && e == 1));
    if (!strides_ok) {
        SPDLOG_ERROR(
            "sync_d2d_stride: stride_dst must be 1, EXCEPT: stride_dst == 4 && stride_src == 1 && Tensor_type_size == "
            "1");
        throw KovaTensorError("Wrong stride config!");
    }
    if (t.dtype_ != s.dtype_) {
        SPDLOG_ERROR("sync_d2d_stride: Data types do not match!");
        throw DataTypeError("Dtype not match!");
    }
    if (!t.dev_valid() || !s.dev_valid()) {
        SPDLOG_ERROR("sync_d2d_stride: Data is not on the device!");
        throw MemoryError("Data is not on the device!");
    }
    // The source must hold len * stride_src elements, computed in 64 bits: len 10 with stride 3
    // needs 30.
    if (len < 0 || s.count() < static_cast<int64_t>(len) * stride_src) {
        SPDLOG_ERROR("sync_d2d_stride: Source data out of bounds, stride_src:{}, len:{}, src_size:{}!", stride_src, len,
                     s.count());
        throw KovaTensorError("Out of bounds!");
    }
    if (t.count() < static_cast<int64_t>(stride_dst) * len) {
        SPDLOG_ERROR("sync_d2d_stride: Destination data out of bounds, stride_dst:{}, len:{}, dst_size:{}!", stride_dst,
                     len, t.count());
        throw KovaTensorError("Out of bounds!");
    }
    if (tq_memcpy_d2d_stride(t.raw(), t.dev_data_, stride_dst, s.dev_data_, stride_src, len, e) != 0) {
        SPDLOG_ERROR("sync_d2d_stride: tq_memcpy_d2d_stride failed");
        throw MemoryError("tq_memcpy_d2d_stride failed!");
    }
}

namespace {

// Moves all of `src` into `dst` (same type and count checked by the caller), preferring the
// source's device memory when the destination has host memory, its host memory otherwise.
// Exactly count * element size bytes move, whatever the sizes of the memories.
void copy_whole(Tensor::Tensor_CC& dst, Tensor::Tensor_CC& src, const char* function) {
    // The size comes from the destination alone, since check_pair has made the source count equal.
    const int64_t bytes = dst.count() * dst.esize();
    const auto n = static_cast<unsigned int>(bytes);
    auto d2s = [&](Tensor::Tensor_CC& from, void* to, tq_handle_t handle) {
        double start = get_current_time_us();
        int ret = tq_memcpy_d2s_partial(handle, to, from.dev_data_, n);
        print_time_use(function, "tq_memcpy_d2s", start);
        if (ret != 0) device_copy_failed(function, ret);
    };
    auto s2d = [&](const void* from, Tensor::Tensor_CC& to, tq_handle_t handle) {
        double start = get_current_time_us();
        int ret = tq_memcpy_s2d_partial(handle, to.dev_data_, const_cast<void*>(from), n);
        print_time_use(function, "tq_memcpy_s2d", start);
        if (ret != 0) device_copy_failed(function, ret);
    };
    if (bytes == 0) return;
    // When the destination has host memory, that memory is filled first. It comes from the
    // source's device memory when the source has some, else from its host memory; a source with
    // neither leaves the destination untouched.
    if (dst.sys_valid()) {
        if (src.dev_valid())
            d2s(src, dst.sys_data_, src.raw());
        else if (src.sys_valid())
            std::memcpy(dst.sys_data_, src.sys_data_, static_cast<size_t>(bytes));
        else
            return;
        // The destination's device memory, if any, is then refreshed from the host copy just
        // written, so both of its sides agree.
        if (dst.dev_valid()) s2d(dst.sys_data_, dst, dst.raw());
    } else if (dst.dev_valid()) {
        if (src.sys_valid()) {
            s2d(src.sys_data_, dst, dst.raw());
        } else if (src.dev_valid()) {
            std::vector<unsigned char> block(static_cast<size_t>(bytes));
            d2s(src, block.data(), src.raw());
            s2d(block.data(), dst, dst.raw());
        }
    }
}

// Type is checked before count, so a pair that differs in both reports the type.
void check_pair(const Tensor::Tensor_CC& dst, const Tensor::Tensor_CC& src, const char* type_log,
                const char* size_log) {
    if (dst.dtype_ != src.dtype_) {
        SPDLOG_ERROR(type_log);
        throw KovaTensorError("mismatch Tensor");
    }
    if (dst.count() != src.count()) {
        SPDLOG_ERROR(size_log);
        throw KovaTensorError("size out of range");
    }
}

}  // namespace

// This tensor receives all of src; a null pointer is refused before any check.
void Tensor::sync_from(Tensor* src) {
    if (src == nullptr) throw KovaTensorError("invalid Tensor");
    check_pair(*_impl, *src->_impl, "sync_from: data type not match!", "sync_from: tensor size not match!");
    copy_whole(*_impl, *src->_impl, "sync_from");
}

// The reverse of sync_from: this tensor is the source and dst receives its contents.
void Tensor::sync_to(Tensor* dst) {
    if (dst == nullptr) throw KovaTensorError("invalid Tensor");
    check_pair(*dst->_impl, *_impl, "dst_from: data type not match!", "dst_from: tensor size not match!");
    copy_whole(*dst->_impl, *_impl, "sync_to");
}

}  // namespace kova
