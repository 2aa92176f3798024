/*
 * Changes a tensor's shape and element type, and rebinds its host or device memory to outside
 * buffers. reset reallocates only when the byte size changes, through replace_device_memory or
 * replace_host_memory depending on what the tensor owns. reshape and reset_sys_data build on
 * reset, while reset_dev_data adopts a caller's device descriptor and maps it.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "tensor/tensor_cc.h"

namespace kova {

namespace {

// Invalidates the mapped view so host reads see the device contents.
void invalidate_or_throw(Tensor::Tensor_CC& t) {
    int ret = tq_mem_invalidate_device_mem(t.raw(), &t.dev_data_);
    if (ret != 0) {
        SPDLOG_ERROR("tq_mem_invalidate_device_mem() err={}", ret);
        device_api_failed();
    }
}

// Drops the host memory that this tensor does not keep across a re-binding.
void drop_host(Tensor::Tensor_CC& t) {
    if (t.sys_data_ == nullptr) return;
    if (t.sys_data_mapped_) {
        t.unmap_host(true);
        return;
    }
    if (t.own_sys_data_) std::free(t.sys_data_);
    t.sys_data_ = nullptr;
}

// The new memory is made before the old goes, so a tensor that cannot get it stays as it was (memory,
// mapping and values) and keeps working at its shape; both are held for that moment.
void replace_device_memory(Tensor::Tensor_CC& t, int64_t bytes) {
    Tensor::Tensor_CC spare;  // releases the new block on failure, the old one once exchanged
    spare.handle_ = t.handle_;
    spare.own_dev_data_ = true;
    spare.alloc_device(bytes, "tq_malloc_device_byte err={}, size={}", "no enough device memory");
    // A host-owning tensor gets its host view from the new block's mapping, and old values are not
    // copied across.
    if (t.own_sys_data_) {
        spare.map_device("tq_mem_mmap_device_mem() err={}");
        invalidate_or_throw(spare);
    }
    std::swap(t.dev_data_, spare.dev_data_);
    // The host pointer moves only when it belonged to the old block. spare's destruction then
    // releases the old mapping, while a borrowed pointer stays in place.
    if (t.own_sys_data_ || t.sys_data_mapped_) {
        std::swap(t.sys_data_, spare.sys_data_);
        std::swap(t.sys_data_mapped_, spare.sys_data_mapped_);
    }
}

void replace_host_memory(Tensor::Tensor_CC& t, int64_t bytes) {
    std::unique_ptr<void, decltype(&std::free)> fresh(nullptr, &std::free);
    // Zero bytes leave the host pointer null. Allocating before dropping keeps the old buffer if
    // the allocation fails.
    if (bytes > 0) {
        fresh.reset(std::malloc(static_cast<size_t>(bytes)));
        if (fresh == nullptr) throw std::bad_alloc();
    }
    drop_host(t);
    t.sys_data_ = fresh.release();
}

}  // namespace

void Tensor::reset(const std::vector<int>& shape, tq_data_type_e dtype) {
    auto& t = *_impl;
    const int esize = detail::dtype_size(dtype);
    if (!Tensor_CC::shape_valid(shape, esize)) {
        SPDLOG_ERROR("Invalid tensor shape!");
        throw KovaTensorError("invalid argument");
    }
    const int64_t bytes = Tensor_CC::byte_count(shape, esize);
    // An unchanged byte size keeps the memory and its bytes, now read as the new type. Example: a
    // 2x3 float tensor (24 bytes) reset to {6} int32 reallocates nothing. A tensor that owns
    // neither memory only has its fields changed.
    if (bytes != t.data_size_) {
        if (t.own_dev_data_) {
            replace_device_memory(t, bytes);
        } else if (t.own_sys_data_) {
            replace_host_memory(t, bytes);
        }
    }
    t.dtype_ = dtype;
    t.shape_ = shape;
    t.data_size_ = bytes;
}

void Tensor::reshape(const std::vector<int>& shape) { reset(shape, dtype()); }

void Tensor::reset_sys_data(void* data, std::vector<int>& shape) {
    reset(shape, dtype());
    auto& t = *_impl;
    const char* step = nullptr;
    if (t.own_dev_data_) {
        // When the tensor owns device memory, data is copied into the host view, which must exist.
        if (t.sys_data_ == nullptr) {
            SPDLOG_ERROR("Cannot reset_sys_data when own_dev_data is true.");
            throw KovaTensorError("invalid argument");
        }
        step = "memcpy_cpu_to_cpu_0";
    } else if (!t.own_sys_data_) {
        // Owning no host memory, the tensor borrows the caller's pointer, null included.
        drop_host(t);
        t.sys_data_ = data;  // borrowed, not copied
        return;
    } else if (t.sys_data_ != nullptr) {
        step = "memcpy_cpu_to_cpu_1";
    }
    // A host-owning tensor with no host buffer (zero bytes) has nothing to copy into.
    if (step == nullptr) return;
    if (data == nullptr) {
        SPDLOG_ERROR("reset_sys_data: data is null");
        throw KovaTensorError("invalid argument");
    }
    double start = get_current_time_us();
    std::memcpy(t.sys_data_, data, static_cast<size_t>(t.data_size_));
    print_time_use("reset_sys_data", step, start);
}

void Tensor::reset_dev_data(tq_mem_desc_t data) {
    auto& t = *_impl;
    drop_host(t);
    // Owned device memory is freed and ownership is given up, so afterwards the tensor refers to
    // the caller's block.
    if (t.own_dev_data_) {
        if (t.dev_valid()) tq_free_device(t.raw(), t.dev_data_);
        t.own_dev_data_ = false;
    }
    t.dev_data_ = data;
    t.map_device("tq_mem_mmap_device_mem() err={}");
    invalidate_or_throw(t);
}

}  // namespace kova
