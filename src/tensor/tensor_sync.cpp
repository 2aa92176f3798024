/*
 * Keeps a tensor's host and device copies in step. sync_s2d pushes host data to the device and
 * sync_d2s pulls it back, either whole or for a leading byte count. A mapped host view needs only
 * a cache flush or invalidation, while separate buffers are copied. All four calls return silently
 * unless both memories exist.
 */
#include "tensor/tensor_cc.h"

namespace kova {

namespace {

// size is a byte count from the start, from 0 up to the tensor's data_size_.
void check_sync_size(int size, int64_t nbytes) {
    if (size < 0 || size > nbytes) {
        SPDLOG_ERROR("sync size {} out of range, tensor holds {} bytes", size, nbytes);
        throw KovaTensorError("size out of range");
    }
}

}  // namespace

// Without host memory, or without device memory to synchronise with, there is nothing to do.

void Tensor::sync_s2d() {
    auto& t = *_impl;
    if (!t.sys_valid() || !t.dev_valid()) return;
    // A mapped host view shares the device memory, so a flush writes back host-side changes
    // instead of copying them.
    if (t.sys_data_mapped_) {
        int ret = tq_mem_flush_device_mem(t.raw(), &t.dev_data_);
        if (ret != 0) {
            SPDLOG_ERROR("tq_mem_flush_device_mem() err={}", ret);
            device_api_failed();
        }
        return;
    }
    double start = get_current_time_us();
    int ret = tq_memcpy_s2d_partial(t.raw(), t.dev_data_, t.sys_data_, static_cast<unsigned int>(t.data_size_));
    print_time_use("sync_s2d", "tq_memcpy_s2d", start);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_s2d(sys_data={}, dev_data.addr={}, size={}) err={}", t.sys_data_, t.dev_addr(),
                     t.data_size_, ret);
        device_api_failed();
    }
}

void Tensor::sync_s2d(int size) {
    auto& t = *_impl;
    if (!t.sys_valid() || !t.dev_valid()) return;
    check_sync_size(size, t.data_size_);
    if (t.sys_data_mapped_) {
        // Flushes only bytes [0, size) of the mapping.
        int ret = tq_mem_flush_partial_device_mem(t.raw(), &t.dev_data_, 0, static_cast<unsigned int>(size));
        if (ret != 0) {
            SPDLOG_ERROR("tq_mem_flush_partial_device_mem() err={}", ret);
            device_api_failed();
        }
        return;
    }
    double start = get_current_time_us();
    int ret = tq_memcpy_s2d_partial(t.raw(), t.dev_data_, t.sys_data_, static_cast<unsigned int>(size));
    print_time_use("sync_s2d", "tq_memcpy_s2d_partial", start);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_s2d_partial(sys_data={}, dev_data.addr={}, size={})", t.sys_data_, t.dev_addr(), size);
        device_api_failed();
    }
}

// Device to host of the first `bytes` bytes (a whole invalidation for a mapping).
static void device_to_host(Tensor::Tensor_CC& t, int64_t bytes) {
    // A mapping is invalidated whole, whatever `bytes` asks for.
    if (t.sys_data_mapped_) {
        int ret = tq_mem_invalidate_device_mem(t.raw(), &t.dev_data_);
        if (ret != 0) {
            SPDLOG_ERROR("tq_mem_invalidate_device_mem() err={}", ret);
            device_api_failed();
        }
        return;
    }
    double start = get_current_time_us();
    int ret = tq_memcpy_d2s_partial(t.raw(), t.sys_data_, t.dev_data_, static_cast<unsigned int>(bytes));
    print_time_use("sync_d2s", "tq_memcpy_d2s_partial", start);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memcpy_d2s_partial() err");
        device_api_failed();
    }
}

void Tensor::sync_d2s() {
    auto& t = *_impl;
    if (!t.sys_valid() || !t.dev_valid()) return;
    device_to_host(t, t.data_size_);
}

void Tensor::sync_d2s(int size) {
    auto& t = *_impl;
    // The size check comes after the memory check, so a tensor lacking either memory accepts any
    // size.
    if (!t.sys_valid() || !t.dev_valid()) return;
    check_sync_size(size, t.data_size_);
    device_to_host(t, size);
}

}  // namespace kova
