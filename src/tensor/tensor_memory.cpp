/*
 * Handles a tensor's memory life cycle: size arithmetic, construction, copying, moving and
 * release, plus plain accessors. Sizes are computed in 64 bits and refused when they overflow, and
 * device sizes are further limited to what an unsigned int holds. Device memory a tensor owns is
 * zeroed. If the tensor also owns host memory, that host memory is a mapping of the device memory,
 * which release unmaps rather than frees. Copies duplicate owned memory and share borrowed device
 * memory; moves swap implementations.
 */
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "tensor/tensor_cc.h"

namespace kova {

std::string shape_to_string(const std::vector<int>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// For example, 4294967295 bytes fit and 4294967296 do not.
bool fits_device(int64_t bytes) { return bytes >= 0 && bytes <= std::numeric_limits<unsigned int>::max(); }

int64_t Tensor::Tensor_CC::element_count(const std::vector<int>& shape) {
    int64_t n = 1;
    for (int d : shape) {
        // A zero dimension gives 0 and an empty shape gives 1: [2,3,4] gives 24, [2,0] gives 0,
        // and [-1] gives -1.
        if (d < 0 || __builtin_mul_overflow(n, static_cast<int64_t>(d), &n)) return -1;
    }
    return n;
}

int64_t Tensor::Tensor_CC::byte_count(const std::vector<int>& shape, int esize) {
    int64_t bytes = element_count(shape);
    // With esize 4, [2,3,4] gives 96 bytes.
    if (bytes < 0 || __builtin_mul_overflow(bytes, static_cast<int64_t>(esize), &bytes)) return -1;
    return bytes;
}

// Stricter than byte_count: it rejects empty shapes and zero dimensions, which byte_count still
// counts.
bool Tensor::Tensor_CC::shape_valid(const std::vector<int>& shape, int esize) {
    if (shape.empty()) return false;
    for (int d : shape)
        if (d < 1) return false;
    return byte_count(shape, esize) >= 0;
}

void Tensor::Tensor_CC::refuse_overflow(const std::vector<int>& shape, int esize) {
    if (byte_count(shape, esize) >= 0) return;
    SPDLOG_ERROR("Invalid tensor shape {}!", shape_to_string(shape));
    throw KovaTensorError("invalid argument");
}

void Tensor::Tensor_CC::alloc_device(int64_t bytes, const char* fail_log, const char* fail_text) {
    // A size the device cannot describe is reported as out of memory without calling the library.
    int ret = TQ_ERR_NOMEM;
    if (fits_device(bytes))
        ret = tq_malloc_device_byte_heap_mask(raw(), &dev_data_, 7, static_cast<unsigned int>(bytes));
    if (ret != 0) {
        // The descriptor is cleared so that dev_valid() is false and release frees nothing for the
        // failed call.
        dev_data_ = tq_mem_desc_t{};
        SPDLOG_ERROR(fmt::runtime(fail_log), ret, bytes);
        throw KovaRuntimeError(fail_text);
    }
}

void Tensor::Tensor_CC::zero_device() {
    uint32_t zero = 0;
    // A 4-byte pattern needs a size that is a multiple of 4: 96 bytes take width 4, and 97 bytes
    // take width 1.
    const int width = tq_mem_get_device_size(dev_data_) % 4 == 0 ? 4 : 1;
    int ret = tq_memset_device_ext(raw(), &zero, width, dev_data_);
    if (ret != 0) {
        SPDLOG_ERROR("tq_memset_device failed, return={}", ret);
        device_api_failed();
    }
}

void Tensor::Tensor_CC::map_device(const char* fail_log) {
    unsigned long long vaddr = 0;
    int ret = tq_mem_mmap_device_mem(raw(), &dev_data_, &vaddr);
    if (ret != 0) {
        SPDLOG_ERROR(fmt::runtime(fail_log), ret);
        device_api_failed();
    }
    // sys_data_ now points into the device memory, and sys_data_mapped_ makes release unmap it
    // instead of freeing it.
    sys_data_ = reinterpret_cast<void*>(vaddr);
    sys_data_mapped_ = true;
}

void Tensor::Tensor_CC::unmap_host(bool throw_on_fail) {
    int ret = tq_mem_unmap_device_mem(raw(), sys_data_, tq_mem_get_device_size(dev_data_));
    // The pointer is dropped even when unmapping fails, so release never tries again.
    sys_data_ = nullptr;
    sys_data_mapped_ = false;
    if (ret != 0) {
        SPDLOG_ERROR("tq_mem_unmap_device_mem() err={}", ret);
        if (throw_on_fail) device_api_failed();
    }
}

void Tensor::Tensor_CC::release() {
    // A mapping is always this tensor's own; borrowed host pointers are only dropped.
    if (sys_data_ != nullptr) {
        if (sys_data_mapped_)
            unmap_host(false);
        else if (own_sys_data_)
            std::free(sys_data_);
    }
    sys_data_ = nullptr;
    if (own_dev_data_ && dev_valid()) tq_free_device(raw(), dev_data_);
    dev_data_ = tq_mem_desc_t{};
}

Tensor::Tensor(const std::vector<int>& shape, tq_data_type_e dtype) : _impl(std::make_unique<Tensor_CC>()) {
    auto& t = *_impl;
    t.dtype_ = dtype;
    t.shape_ = shape;
    t.own_sys_data_ = true;
    Tensor_CC::refuse_overflow(shape, t.esize());
    t.data_size_ = Tensor_CC::byte_count(shape, t.esize());
    // A shape with a zero dimension gives 0 bytes and leaves sys_data_ null; otherwise calloc
    // zero-fills the memory.
    if (t.data_size_ > 0) {
        t.sys_data_ = std::calloc(static_cast<size_t>(t.data_size_), 1);
        if (t.sys_data_ == nullptr) throw std::bad_alloc();
    }
}

Tensor::Tensor(const Handle& handle, const std::vector<int>& shape, tq_data_type_e dtype, bool own_sys_data,
               bool own_dev_data)
    : _impl(std::make_unique<Tensor_CC>()) {
    auto& t = *_impl;
    t.handle_ = handle;
    t.dtype_ = dtype;
    t.device_id_ = t.handle_.get_device_id();
    t.shape_ = shape;
    t.own_sys_data_ = own_sys_data;
    t.own_dev_data_ = own_dev_data;
    // A shape with a dimension below 1 makes a tensor without memory; one whose size overflows is refused.
    Tensor_CC::refuse_overflow(shape, t.esize());
    // Returns with data_size_ 0 and no memory for shapes such as [3,0] or an empty shape.
    if (!Tensor_CC::shape_valid(shape, t.esize())) return;
    t.data_size_ = Tensor_CC::byte_count(shape, t.esize());
    // Owned device memory is allocated and zeroed, and owned host memory then becomes a mapping of
    // it. Owned host memory on its own is a plain malloc, left unfilled.
    if (own_dev_data) {
        t.alloc_device(t.data_size_, "tq_malloc_device_byte() err={}, size={}", "no enough device memory");
        t.zero_device();
        if (own_sys_data) t.map_device("tq_mem_mmap_device_mem failed, return={}");
    } else if (own_sys_data && t.data_size_ > 0) {
        t.sys_data_ = std::malloc(static_cast<size_t>(t.data_size_));
        if (t.sys_data_ == nullptr) throw std::bad_alloc();
    }
}

// Copies `other` into the empty implementation of this tensor; `function` names the timing lines.
static void copy_state(Tensor::Tensor_CC& t, const Tensor::Tensor_CC& o, const char* function) {
    t.handle_ = o.handle_;
    t.dtype_ = o.dtype_;
    t.shape_ = o.shape_;
    t.device_id_ = o.device_id_;
    t.own_sys_data_ = o.own_sys_data_;
    t.own_dev_data_ = o.own_dev_data_;
    t.sys_data_mapped_ = false;
    t.data_size_ = o.data_size_;
    const size_t bytes = static_cast<size_t>(t.data_size_);
    if (o.own_dev_data_) {
        // A source that owns device memory but currently has none, for example after free(), gives
        // a copy with no memory but the same data_size_.
        if (!o.dev_valid()) return;
        t.alloc_device(t.data_size_, "tq_malloc_device_byte_heap_mask() err={}, size={}", "device memory not enough");
        if (o.own_sys_data_) {
            t.map_device("tq_mem_mmap_device_mem() err={}");
            // The source's host view is copied straight into the new mapping.
            if (o.sys_data_ != nullptr) std::memcpy(t.sys_data_, o.sys_data_, bytes);
            // Publish the values so that both sides of the copy hold them.
            if (tq_mem_flush_device_mem(t.raw(), &t.dev_data_) != 0) {
                SPDLOG_ERROR("tq_mem_flush_device_mem failed");
                device_api_failed();
            }
            return;
        }
        // Device to device through host memory, as the source has no host copy of its own.
        std::vector<unsigned char> block(bytes);
        double start = get_current_time_us();
        int ret = tq_memcpy_d2s_partial(o.raw(), block.data(), o.dev_data_, static_cast<unsigned int>(bytes));
        print_time_use(function, "tq_memcpy_d2s", start);
        if (ret == 0) {
            start = get_current_time_us();
            ret = tq_memcpy_s2d_partial(t.raw(), t.dev_data_, block.data(), static_cast<unsigned int>(bytes));
            print_time_use(function, "tq_memcpy_s2d", start);
        }
        if (ret != 0) {
            SPDLOG_ERROR("tensor copy through host memory failed, ret={}", ret);
            device_api_failed();
        }
        return;
    }
    // Device memory the source does not own is shared, not copied.
    t.dev_data_ = o.dev_data_;
    // Owned host memory is duplicated, or zero-filled when the source has none; borrowed host
    // memory is not carried over.
    if (o.own_sys_data_ && bytes > 0) {
        t.sys_data_ = std::malloc(bytes);
        if (t.sys_data_ == nullptr) throw std::bad_alloc();
        if (o.sys_data_ != nullptr)
            std::memcpy(t.sys_data_, o.sys_data_, bytes);
        else
            std::memset(t.sys_data_, 0, bytes);
    }
}

Tensor::Tensor(const Tensor& other) : _impl(std::make_unique<Tensor_CC>()) { copy_state(*_impl, *other._impl, "Tensor"); }

Tensor& Tensor::operator=(const Tensor& other) {
    if (this == &other) return *this;
    _impl = std::make_unique<Tensor_CC>();  // releases this tensor's memory first
    copy_state(*_impl, *other._impl, "operator=");
    return *this;
}

// The new tensor's empty implementation is swapped into other, which keeps its device id and holds
// no memory afterwards.
Tensor::Tensor(Tensor&& other) noexcept : _impl(std::make_unique<Tensor_CC>()) { *this = std::move(other); }

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this == &other) return *this;
    // Everything is exchanged but the device id: the source keeps its own.
    const int other_device_id = other._impl->device_id_;
    // After the swap, other holds this tensor's former state and frees it when destroyed.
    std::swap(_impl, other._impl);
    other._impl->device_id_ = other_device_id;
    return *this;
}

Tensor::~Tensor() = default;

// Shape and type stay, so size() still reports the element count while both memory checks turn
// false.
void Tensor::free() { _impl->release(); }

Handle& Tensor::get_handle() { return _impl->handle_; }
int Tensor::device_id() const { return _impl->device_id_; }
const std::vector<int>& Tensor::shape() const { return _impl->shape_; }
tq_data_type_e Tensor::dtype() const { return _impl->dtype_; }
// Returned by reference, so a caller can change what release frees.
bool& Tensor::own_sys_data() { return _impl->own_sys_data_; }
bool& Tensor::own_dev_data() { return _impl->own_dev_data_; }
void* Tensor::sys_data() const { return _impl->sys_data_; }
tq_mem_desc_t Tensor::dev_data() const { return _impl->dev_data_; }
int64_t Tensor::size() const { return _impl->count(); }
int Tensor::element_size() const { return _impl->esize(); }
int64_t Tensor::nbytes() const { return _impl->count() * _impl->esize(); }
bool Tensor::is_sys_data_valid() const { return _impl->sys_valid(); }
bool Tensor::is_dev_data_valid() const { return _impl->dev_valid(); }

}  // namespace kova
