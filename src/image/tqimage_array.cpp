// The image batch: N slots over one device block. One template serves every batch size.
#include "cvwrapper/tqimage_array.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include "image/descriptor.h"
#include "image/image_slots.h"
#include "cvwrapper/image_types.h"
#include "image/print_image.h"
#include "kova/status.h"

namespace kova {

namespace {

// Heap argument for whole-batch allocations in create and reset; copy_from allocates with
// kImageHeapMask instead.
constexpr int kHeap = 2;

// Throws std::out_of_range rather than returning a status. For N = 4 and i = 5 the message reads
// slot index 5 out of range 0..3; every N instantiated below is at least 1, so n - 1 never wraps.
void check_index(int i, std::size_t n) {
    if (i < 0 || static_cast<std::size_t>(i) >= n)
        throw std::out_of_range("slot index " + std::to_string(i) + " out of range 0.." + std::to_string(n - 1));
}

}  // namespace

// Every slot starts as an empty descriptor, so is_created reports false and create, reset and the
// copy paths treat the batch as new.
template <std::size_t N>
TQImageArray<N>::TQImageArray() {
    this->fill(empty_descriptor());
}

template <std::size_t N>
TQImageArray<N>::TQImageArray(Handle& handle, int h, int w, tq_image_format_ext format,
                              tq_image_data_format_ext dtype)
    : TQImageArray(handle, h, w, format, dtype, nullptr) {}

// Runs the default constructor first so create's opening destroy meets empty slots; if create then
// throws, the destructor still runs because the delegated constructor completed.
template <std::size_t N>
TQImageArray<N>::TQImageArray(Handle& handle, int h, int w, tq_image_format_ext format,
                              tq_image_data_format_ext dtype, int* strides)
    : TQImageArray() {
    create(handle, h, w, format, dtype, strides);
}

// Copies all N descriptors and the device share, then strips the other array of any claim: its
// slots are marked not created and its flags cleared, so its destroy frees nothing. It releases
// nothing of this array's own, so callers must leave it empty first, as the move constructor and
// assignment do.
template <std::size_t N>
void TQImageArray<N>::take_from(TQImageArray& other) noexcept {
    // Assigning through the std::array base copies only the slots, not the flags handled below.
    static_cast<std::array<tq_image, N>&>(*this) = other;
    need_free = other.need_free;
    owns_block_ = other.owns_block_;
    device_ = other.device_;
    for (auto& slot : other) mark_not_created(slot);
    other.need_free = false;
    other.owns_block_ = false;
}

template <std::size_t N>
TQImageArray<N>::TQImageArray(TQImageArray&& other) noexcept : TQImageArray() {
    take_from(other);
}

template <std::size_t N>
TQImageArray<N>& TQImageArray<N>::operator=(TQImageArray&& other) {
    // Self-move would otherwise destroy the block and then copy the released slots back.
    if (this == &other) return *this;
    destroy();
    take_from(other);
    return *this;
}

template <std::size_t N>
TQImageArray<N>::~TQImageArray() {
    // destroy throws when freeing the block fails; letting that escape a destructor would end the
    // program, so it is only logged.
    try {
        destroy();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("TQImageArray release failed: {}", e.what());
    }
}

// Keeps a share of the device a source image lives on, so reset can still name it after the slots
// are released; a null handle leaves an empty Handle.
template <std::size_t N>
void TQImageArray<N>::hold_device(tq_handle_t raw) {
    device_ = raw ? Handle(raw) : Handle();
}

// Returns 0 when the array owns no block. On a failed free owns_block_ stays set and the library's
// status is returned, so the block is still counted as held.
template <std::size_t N>
int TQImageArray<N>::free_block() {
    if (!owns_block_) return 0;
    if (int ret = tq_image_free_contiguous_mem(static_cast<int>(N), this->data())) return ret;
    owns_block_ = false;
    return 0;
}

template <std::size_t N>
void TQImageArray<N>::create(Handle& handle, int h, int w, tq_image_format_ext format,
                             tq_image_data_format_ext dtype) {
    create(handle, h, w, format, dtype, nullptr);
}

template <std::size_t N>
void TQImageArray<N>::create(Handle& handle, int h, int w, tq_image_format_ext format,
                             tq_image_data_format_ext dtype, int* strides) {
    // Releases the previous slots and block before the new geometry replaces them.
    destroy();
    device_ = handle;
    create_slots(handle.data(), h, w, format, dtype, strides, this->data(), N);
    // One allocation backs all N slots; on failure the error is logged with the batch size and
    // geometry and a KovaTQImageError is thrown.
    if (int ret = tq_image_alloc_contiguous_mem(static_cast<int>(N), this->data(), kHeap)) {
        char line[512];
        std::snprintf(line, sizeof(line), "tq_image_alloc_contiguous_mem error:%d,N[%d],h[%d],w[%d],format[%d],dtype[%d]",
                      ret, static_cast<int>(N), h, w, static_cast<int>(format), static_cast<int>(dtype));
        SPDLOG_ERROR("{}", line);
        throw KovaTQImageError("tqcv api fail");
    }
    need_free = true;
    owns_block_ = true;
}

template <std::size_t N>
void TQImageArray<N>::create_not_alloc(Handle& handle, int h, int w, tq_image_format_ext format,
                                       tq_image_data_format_ext dtype, int* strides) {
    // Builds N descriptors with no memory; since destroy just cleared owns_block_, the array owns
    // nothing afterwards and need_free is false.
    destroy();
    device_ = handle;
    if (int ret = create_slots(handle.data(), h, w, format, dtype, strides, this->data(), N)) {
        SPDLOG_ERROR("tq_image_create failed: {}!", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    need_free = false;
}

template <std::size_t N>
void TQImageArray<N>::destroy() {
    // If the free fails the exception leaves slots and flags untouched, so a later destroy can
    // retry.
    if (int ret = free_block()) {
        SPDLOG_ERROR("tq_image_free_contiguous_mem err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    need_free = false;
    release_slots(this->data(), N);
}

template <std::size_t N>
void TQImageArray<N>::reset(int h, int w) {
    // Slot 0 stands for the whole batch: its size, format and data type decide what every slot is
    // rebuilt with.
    tq_image& first = (*this)[0];
    const bool created = descriptor_created(first);
    // Slots a failed reset released keep no device of their own; the array's share still names it.
    tq_handle_t raw = created ? tq_image_get_handle(&first) : device_.data();
    const bool same_size = first.width == w && first.height == h;
    // Only memory the slots really hold is kept: slots a failed allocation left without it, or
    // with memory an operation gave each image alone, get their block again.
    if (same_size && (owns_block_ || any_attached(this->data(), N) || !raw)) return;
    SPDLOG_INFO("reset image, src({},{}) dst({},{})", first.width, first.height, w, h);
    std::array<int, kMaxPlanes> strides{};
    // When only memory is missing, the slots are rebuilt with their old strides so the row layout
    // stays the same; a size change passes no strides.
    if (same_size && created) strides = descriptor_strides(first);
    // A failed free is only logged here; reset goes on releasing the slots and rebuilding.
    if (int ret = free_block()) SPDLOG_ERROR("tq_image_free_contiguous_mem err={}", ret);
    need_free = false;
    release_slots(this->data(), N);
    // Without a device there is nothing to create the slots on, so no block can exist.
    int ret = raw ? create_slots(raw, h, w, first.image_format, first.data_type,
                                 same_size && created ? strides.data() : nullptr, this->data(), N)
                  : static_cast<int>(TQ_ERR_PARAM);
    if (ret == 0) {
        ret = tq_image_alloc_contiguous_mem(static_cast<int>(N), this->data(), kHeap);
        // All or nothing: slots without their block would look like a ready array at this size.
        if (ret) release_slots(this->data(), N);
    }
    // A missing device (TQ_ERR_PARAM) and a failed create or allocation all end here as
    // KovaRuntimeError, with need_free left false.
    if (ret) {
        SPDLOG_ERROR("tq_image_alloc_contiguous_mem err={}", ret);
        throw KovaRuntimeError("device memory not enough");
    }
    need_free = true;
    owns_block_ = true;
}

// Points a tensor at the array's contiguous block.
template <std::size_t N>
void TQImageArray<N>::to_tensor(Tensor& tensor) {
    const tq_image& first = (*this)[0];
    const tq_image_format_ext fmt = first.image_format;
    // Unsupported formats are only logged and the tensor is left as it was.
    if (fmt != FORMAT_RGB_PLANAR && fmt != FORMAT_BGR_PLANAR && fmt != FORMAT_BGR_PACKED) {
        SPDLOG_ERROR("Only support image format BGR or RGB. Not support {}. Please convert it first.",
                     static_cast<int>(fmt));
        return;
    }
    const tq_data_type_e dtype = get_tq_data_type_kova(first.data_type);
    // Only a block this array allocated itself qualifies; slots with attached or per-image memory
    // are refused the same way, by logging and returning.
    if (!need_free || !owns_block_) {
        SPDLOG_ERROR("input TQImage doesn't have continuous memory!");
        return;
    }
    tq_mem_desc_t block{};
    if (int ret = tq_image_get_contiguous_device_mem(static_cast<int>(N), this->data(), &block)) {
        SPDLOG_ERROR("tq_image_to_tensor err={}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    if (tq_mem_get_device_addr(block) == 0) {
        SPDLOG_ERROR("to_tensor: dev_data is null!");
        throw KovaTQImageError("invalid argument");
    }
    // The shape is always N, 3, height, width, packed BGR included: eight 224 by 224 slots give 8,
    // 3, 224, 224. The array's flags stay set, so its own destroy still frees the block.
    tensor.reset({static_cast<int>(N), 3, first.height, first.width}, dtype);
    tensor.reset_dev_data(block);
}

// Compares slot 0 with the image; on mismatch both descriptors are printed and
// KOVA_ERR_IMAGE_SHAPE is returned.
template <std::size_t N>
int TQImageArray<N>::check_same_geometry(TQImage& image) {
    const tq_image src = image.data();
    if (same_geometry((*this)[0], src)) return 0;
    SPDLOG_ERROR("requires src image's format is same as dst");
    print_image((*this)[0], "");
    print_image(src, "");
    return KOVA_ERR_IMAGE_SHAPE;
}

// Binds the image's device memory to slot i instead of copying it. An array holding an allocated
// block is destroyed first, which empties slot 0, so the batch is rebuilt from the image's
// geometry and device; otherwise the image must match slot 0. Freshly rebuilt slots other than i
// have no memory.
template <std::size_t N>
int TQImageArray<N>::attach_from(int i, TQImage& image) {
    check_index(i, N);
    if (need_free || owns_block_) destroy();
    tq_image src = image.data();
    if (descriptor_created((*this)[0])) {
        if (int ret = check_same_geometry(image)) return ret;
    } else {
        auto strides = descriptor_strides(src);
        hold_device(tq_image_get_handle(&src));
        if (int ret = create_slots(tq_image_get_handle(&src), src.height, src.width, src.image_format,
                                   src.data_type, strides.data(), this->data(), N)) {
            SPDLOG_ERROR("tq_image_create err={}", ret);
            return ret;
        }
    }
    std::array<tq_mem_desc_t, kMaxPlanes> mems{};
    if (int ret = tq_image_get_device_mem(src, mems.data())) {
        SPDLOG_ERROR("tq_image_get_device_mem err={}", ret);
        return ret;
    }
    tq_image& slot = (*this)[i];
    // Any memory the slot had attached earlier is dropped before the new planes are bound.
    detach_slots(&slot, 1);
    if (int ret = tq_image_attach(slot, mems.data())) {
        SPDLOG_ERROR("tq_image_attach err={}", ret);
        return ret;
    }
    return 0;
}

// Copies the image's pixels into slot i on the image's device. The first call on an empty array
// builds all N slots from the image and allocates one block; later calls only check geometry and
// copy, so filling slots 0 to 3 of a 4-slot array allocates once.
template <std::size_t N>
int TQImageArray<N>::copy_from(int i, TQImage& image) {
    check_index(i, N);
    tq_image src = image.data();
    tq_handle_t raw = tq_image_get_handle(&src);
    if (descriptor_created((*this)[0])) {
        if (int ret = check_same_geometry(image)) return ret;
    } else {
        auto strides = descriptor_strides(src);
        hold_device(raw);
        if (int ret = create_slots(raw, src.height, src.width, src.image_format, src.data_type, strides.data(),
                                   this->data(), N)) {
            SPDLOG_ERROR("tq_image_create err={}", ret);
            return ret;
        }
    }
    if (!need_free) {
        // A block this array still holds is released before a new one is bound.
        if (int ret = free_block()) {
            SPDLOG_ERROR("tq_image_free_contiguous_mem err={}", ret);
            return ret;
        }
        // Memory that attach_from bound to any slot is dropped so the new block covers every slot.
        detach_slots(this->data(), N);
        if (int ret = tq_image_alloc_contiguous_mem_heap_mask(static_cast<int>(N), this->data(), kImageHeapMask)) {
            SPDLOG_ERROR("tq_image_alloc_contiguous_mem_heap_mask err={}", ret);
            return ret;
        }
        need_free = true;
        owns_block_ = true;
    }
    tqcv_copy_request attr{};
    // The default-initialized request is passed as is; a failure returns the library's status and
    // keeps the block allocated above.
    if (int ret = tqcv_image_copy_to(raw, attr, src, (*this)[i])) {
        SPDLOG_ERROR("tqcv_image_copy_to err={}", ret);
        return ret;
    }
    return 0;
}

template <std::size_t N>
bool TQImageArray<N>::is_created() const {
    return descriptor_created((*this)[0]);
}

template <std::size_t N>
tq_image_format_ext TQImageArray<N>::format(int i) const {
    // A negative index converts to a huge one, so the checked access refuses it too.
    return this->at(static_cast<std::size_t>(i)).image_format;
}

template <std::size_t N>
int TQImageArray<N>::get_device_id() {
    // Slot 0 decides; an uncreated slot or a null handle gives -1.
    tq_handle_t raw = descriptor_created((*this)[0]) ? tq_image_get_handle(&(*this)[0]) : nullptr;
    if (!raw) {
        SPDLOG_INFO("TQImage is empty, Not in any device!");
        return -1;
    }
    return tq_get_devid(raw);
}

template <std::size_t N>
bool TQImageArray<N>::check_need_free() {
    return need_free;
}

template <std::size_t N>
void TQImageArray<N>::set_need_free(bool flag) {
    // Changes only need_free; destroy frees according to owns_block_, so this flag affects the
    // checks in to_tensor and copy_from, not what is released.
    need_free = flag;
}

// Only these batch sizes are compiled, since the member definitions live in this file; any other N
// would have no definitions to link against.
template class TQImageArray<1>;
template class TQImageArray<2>;
template class TQImageArray<3>;
template class TQImageArray<4>;
template class TQImageArray<6>;
template class TQImageArray<8>;
template class TQImageArray<16>;
template class TQImageArray<32>;
template class TQImageArray<64>;
template class TQImageArray<128>;
template class TQImageArray<256>;

}  // namespace kova
