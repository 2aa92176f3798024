#pragma once

#include <array>
#include <cstddef>

#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"
#include "kova/handle.h"
#include "kova/tensor.h"

namespace kova {

namespace bind {
template <std::size_t N>
struct ImageArraySlots;
}

// N images of one size, format and data type whose planes lie in one device block, in slot
// order, while the array owns it. The slots are the public std::array base.
template <std::size_t N>
class KOVA_API TQImageArray : public std::array<tq_image, N> {
public:
    // N empty slots, owning nothing.
    TQImageArray();
    // Runs create(); throws KovaTQImageError when the block cannot be allocated.
    TQImageArray(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype);
    TQImageArray(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                 int* strides);
    // Takes over the slots and the block; the source is left empty.
    TQImageArray(TQImageArray&& other) noexcept;
    TQImageArray& operator=(TQImageArray&& other);
    TQImageArray(const TQImageArray&) = delete;
    TQImageArray& operator=(const TQImageArray&) = delete;
    // Runs destroy(); a failed release is logged.
    virtual ~TQImageArray();

    // Releases what the array held, creates N slots and one owned block; throws KovaTQImageError "tqcv api fail".
    void create(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype);
    void create(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                int* strides);
    // Releases what the array held and creates N slots without memory; throws KovaTQImageError "tqcv api fail"
    // and leaves no slot when a slot cannot be created.
    void create_not_alloc(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                          int* strides);
    // Re-creates all slots at a new size with a new owned block; throws KovaRuntimeError "device memory not enough"
    // and leaves no slot (the next reset or create makes them all). At the current size it keeps slots holding the
    // owned block or attached memory and re-makes slots without a block (a failed create leaves such slots).
    void reset(int h, int w);
    // Frees the owned block, detaches attached slots and destroys them; throws KovaTQImageError "tqcv api fail".
    void destroy();
    // Makes `tensor` a [N, 3, h, w] view of the owned block (the tensor does not own it).
    void to_tensor(Tensor& tensor);
    // Slot i uses `image`'s memory without copying; 0 or a status. Throws std::out_of_range for a bad index.
    int attach_from(int i, TQImage& image);
    // Copies `image` into slot i, creating and allocating on first use; 0 or a status. Throws std::out_of_range.
    // Both create the slots of an empty array all at once or not at all: after a failed creation the call can
    // be repeated.
    int copy_from(int i, TQImage& image);
    // True when slot 0 is created.
    bool is_created() const;
    // Format of slot i; throws std::out_of_range outside 0..N-1.
    tq_image_format_ext format(int i) const;
    // Device id of slot 0, -1 when it has none.
    int get_device_id();
    bool check_need_free();
    // Sets the flag; the array still frees only a block it allocated itself.
    void set_need_free(bool flag);

    // True while the array claims the block.
    bool need_free = false;

private:
    // Item assignment of the Python classes takes the array's block ownership into account.
    friend struct bind::ImageArraySlots<N>;

    // Takes other's slots, claim and block ownership; other's slots are left not created.
    void take_from(TQImageArray& other) noexcept;
    // Frees the block when this array allocated it; the status of the release (0 when nothing to free).
    int free_block();
    // 0 when `image` has slot 0's geometry, else logs both descriptors and returns a status.
    int check_same_geometry(TQImage& image);

    // Keeps the device of the slots open until they are released (a null handle keeps nothing).
    void hold_device(tq_handle_t raw);

    // Whether this array allocated the block it holds; need_free alone never frees memory.
    bool owns_block_ = false;
    // A share of the device the slots were created on: their memory is freed through it.
    Handle device_;
};

extern template class TQImageArray<1>;
extern template class TQImageArray<2>;
extern template class TQImageArray<3>;
extern template class TQImageArray<4>;
extern template class TQImageArray<6>;
extern template class TQImageArray<8>;
extern template class TQImageArray<16>;
extern template class TQImageArray<32>;
extern template class TQImageArray<64>;
extern template class TQImageArray<128>;
extern template class TQImageArray<256>;

}  // namespace kova
