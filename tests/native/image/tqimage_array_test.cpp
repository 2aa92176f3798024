/*
 * Exercises TQImageArray, a fixed count of tq_image slots that can share one contiguous device
 * block, on the device fixture's handle. The tests follow a block through its life: create or
 * create_not_alloc fill the slots, reset rebuilds them at a new size, to_tensor lends the block to
 * a Tensor, and moves or destruction hand it on. Failure cases make a named device call fail, then
 * check that no slot keeps a descriptor and that repeating the same call succeeds. check_need_free
 * is the flag the tests read to see whether a block is held.
 */
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cvwrapper/tqimage_array.h"
#include "device_fixture.h"
#include "kova/status.h"
#include "kova/tensor.h"

namespace kova {
namespace {

using testing::DeviceTest;
using TQImageArrayTest = DeviceTest;

// A default array has no device: to_tensor leaves the tensor's {2, 2} shape as it was, and
// reset(0, 0) and destroy are expected to return without throwing.
TEST_F(TQImageArrayTest, DefaultArrayOwnsNothing) {
    TQImageArray<4> array;
    EXPECT_FALSE(array.is_created());
    EXPECT_EQ(array.get_device_id(), -1);
    Tensor tensor({2, 2}, TQ_FLOAT32);
    array.to_tensor(tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{2, 2}));
    array.reset(0, 0);
    array.destroy();
    EXPECT_FALSE(array.check_need_free());
}

// format takes a slot index, so with three slots 2 is the last valid one; 3 and -1 throw
// std::out_of_range instead of reading past the slots.
TEST_F(TQImageArrayTest, FormatIsCheckedBySlotIndex) {
    TQImageArray<3> array(handle, 2, 2, FORMAT_RGB_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    EXPECT_EQ(array.format(2), FORMAT_RGB_PLANAR);
    EXPECT_THROW(array.format(3), std::out_of_range);
    EXPECT_THROW(array.format(-1), std::out_of_range);
}

// Two 4-high, 6-wide planar BGR byte images come out as an N, C, H, W uint8 tensor {2, 3, 4, 6} of
// 144 bytes that views the array's block.
TEST_F(TQImageArrayTest, ToTensorAliasesTheBlock) {
    TQImageArray<2> array(handle, 4, 6, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    Tensor tensor(handle, {1}, TQ_FLOAT32, false, true);
    array.to_tensor(tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{2, 3, 4, 6}));
    EXPECT_EQ(tensor.dtype(), TQ_UINT8);
    EXPECT_TRUE(array.check_need_free());

    // A write through the tensor lands in slot 1's pixels.
    std::vector<unsigned char> values(tensor.nbytes());
    // Byte i holds i * 7 truncated to 8 bits, so slot 0 and slot 1 get different patterns.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned char>(i * 7);
    std::memcpy(tensor.sys_data(), values.data(), values.size());
    tensor.sync_s2d();
    // Each slot owns half the block: 144 / 2 = 72 bytes, so slot 1's pixels are bytes 72 to 143.
    const size_t per_image = values.size() / 2;
    EXPECT_EQ(pixels_of(array[1]), std::vector<unsigned char>(values.begin() + per_image, values.end()));
}

// Of the two packed formats only BGR packed becomes a tensor; RGB packed leaves the {1} shape
// unchanged and does not throw.
TEST_F(TQImageArrayTest, ToTensorAcceptsPackedBgrOnly) {
    Tensor tensor({1}, TQ_FLOAT32);
    TQImageArray<2> rgb_packed(handle, 4, 6, FORMAT_RGB_PACKED, DATA_TYPE_EXT_1N_BYTE);
    rgb_packed.to_tensor(tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{1}));

    TQImageArray<2> bgr_packed(handle, 4, 6, FORMAT_BGR_PACKED, DATA_TYPE_EXT_1N_BYTE);
    Tensor view(handle, {1}, TQ_FLOAT32, false, true);
    bgr_packed.to_tensor(view);
    EXPECT_EQ(view.shape(), (std::vector<int>{2, 3, 4, 6}));
}

// The data type is checked before anything about the block: a default array whose slots claim
// four-byte data still throws KovaTQImageError.
TEST_F(TQImageArrayTest, ToTensorRefusesFourByteTypesEvenWithoutBlock) {
    TQImageArray<2> array;
    for (auto& slot : array) slot.data_type = DATA_TYPE_EXT_4N_BYTE;
    Tensor tensor({1}, TQ_FLOAT32);
    EXPECT_THROW(array.to_tensor(tensor), KovaTQImageError);
}

// reset takes height then width. Resetting to the size already held keeps the stride of 128 passed
// at creation; the new size 16 by 32 gets a new block with the compact stride 32 and keeps the
// gray format.
TEST_F(TQImageArrayTest, ResetMakesANewBlockAtTheNewSize) {
    std::vector<int> strides{128};
    TQImageArray<3> array(handle, 48, 64, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, strides.data());
    array.reset(48, 64);
    EXPECT_EQ(strides_of(array[0]), (std::vector<int>{128}));
    array.reset(16, 32);
    EXPECT_TRUE(array.check_need_free());
    EXPECT_EQ(array[2].width, 32);
    EXPECT_EQ(array[2].height, 16);
    EXPECT_EQ(array[2].image_format, FORMAT_GRAY);
    EXPECT_EQ(strides_of(array[0]), (std::vector<int>{32}));
}

// create_not_alloc builds slot descriptors with no block; reset then allocates one, even at a new
// size, and takes device 0 from the handle.
TEST_F(TQImageArrayTest, ResetAllocatesForSlotsWithoutMemory) {
    TQImageArray<2> array;
    array.create_not_alloc(handle, 4, 4, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, nullptr);
    EXPECT_FALSE(array.check_need_free());
    array.reset(8, 8);
    EXPECT_TRUE(array.check_need_free());
    EXPECT_EQ(array.get_device_id(), 0);
}

// Without a handle there is no device to allocate on, so reset reports the out-of-memory error and
// the array stays uncreated.
TEST_F(TQImageArrayTest, ResetWithoutDeviceFails) {
    TQImageArray<2> array;
    try {
        array.reset(8, 8);
        FAIL() << "reset of an empty array succeeded";
    } catch (const KovaRuntimeError& e) {
        EXPECT_STREQ(e.what(), "device memory not enough");
    }
    EXPECT_FALSE(array.is_created());
}

// Both move construction and move assignment leave the source neither created nor holding a block.
TEST_F(TQImageArrayTest, MoveLeavesTheSourceEmpty) {
    TQImageArray<4> source(handle, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE);
    TQImageArray<4> target(std::move(source));
    EXPECT_FALSE(source.is_created());
    EXPECT_FALSE(source.check_need_free());
    EXPECT_TRUE(target.check_need_free());
    TQImageArray<4> other;
    other = std::move(target);
    EXPECT_TRUE(other.is_created());
    EXPECT_FALSE(target.is_created());
}

// With the contiguous allocation failing, create throws, yet the slot descriptors remain, so
// is_created is true while no block is held.
TEST_F(TQImageArrayTest, FailedAllocationLeavesSlotsWithoutBlock) {
    TQImageArray<2> array;
    tqemu_fail_next("tq_image_alloc_contiguous_mem", 1);
    try {
        array.create(handle, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE);
        FAIL() << "create succeeded";
    } catch (const KovaTQImageError& e) {
        EXPECT_STREQ(e.what(), "tqcv api fail");
    }
    EXPECT_TRUE(array.is_created());
    EXPECT_FALSE(array.check_need_free());
}

// A reset to the size create_not_alloc used keeps its stride of 64 and gives the slots a block
// that to_tensor can view.
TEST_F(TQImageArrayTest, ResetToTheSameSizeGivesSlotsWithoutMemoryTheirBlock) {
    std::vector<int> strides{64};
    TQImageArray<2> array;
    array.create_not_alloc(handle, 4, 6, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE, strides.data());
    array.reset(4, 6);
    EXPECT_TRUE(array.check_need_free());
    EXPECT_EQ(strides_of(array[1]), (std::vector<int>{64}));
    Tensor tensor(handle, {1}, TQ_FLOAT32, false, true);
    array.to_tensor(tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{2, 3, 4, 6}));
}

// A reset whose block allocation or second slot creation fails: (function, n-th call).
using FailingCall = std::pair<const char*, int>;
class TQImageArrayResetFailure : public DeviceTest, public ::testing::WithParamInterface<FailingCall> {};

// Either failure point, the block allocation or the second slot's tq_image_create, must leave
// every slot without a descriptor and no block; the identical reset then succeeds from that state.
TEST_P(TQImageArrayResetFailure, LeavesNoSlotAndTheSameResetMakesAll) {
    TQImageArray<2> array(handle, 2, 2, FORMAT_BGR_PLANAR, DATA_TYPE_EXT_1N_BYTE);
    tqemu_fail_at(GetParam().first, GetParam().second);
    try {
        array.reset(4, 6);
        FAIL() << "reset succeeded";
    } catch (const KovaRuntimeError& e) {
        EXPECT_STREQ(e.what(), "device memory not enough");
    }
    for (const tq_image& slot : array) EXPECT_EQ(slot.image_private, nullptr);
    EXPECT_FALSE(array.check_need_free());
    array.reset(4, 6);
    EXPECT_TRUE(array.check_need_free());
    Tensor tensor(handle, {1}, TQ_FLOAT32, false, true);
    array.to_tensor(tensor);
    EXPECT_EQ(tensor.shape(), (std::vector<int>{2, 3, 4, 6}));
}

INSTANTIATE_TEST_SUITE_P(EachCall, TQImageArrayResetFailure,
                         ::testing::Values(FailingCall{"tq_image_alloc_contiguous_mem", 1},
                                           FailingCall{"tq_image_create", 2}));

// Which of the four slot creations fails.
class TQImageArraySlotFailure : public DeviceTest, public ::testing::WithParamInterface<int> {};

// Both creation paths are tried for each failing slot in turn; after the throw no slot keeps a
// descriptor, and the retry fills all four.
TEST_P(TQImageArraySlotFailure, FailedCreationLeavesNoSlotAndTheNextMakesAll) {
    using Make = void (*)(TQImageArray<4>&, Handle&);
    const std::pair<const char*, Make> makes[] = {
        {"create", [](TQImageArray<4>& a, Handle& h) { a.create(h, 2, 3, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE); }},
        {"create_not_alloc",
         [](TQImageArray<4>& a, Handle& h) { a.create_not_alloc(h, 2, 3, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE, nullptr); }},
    };
    for (const auto& [name, make] : makes) {
        SCOPED_TRACE(name);
        TQImageArray<4> array;
        tqemu_fail_at("tq_image_create", GetParam());
        EXPECT_THROW(make(array, handle), KovaTQImageError);
        for (const tq_image& slot : array) EXPECT_EQ(slot.image_private, nullptr);
        make(array, handle);
        for (const tq_image& slot : array) EXPECT_NE(slot.image_private, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(EachSlot, TQImageArraySlotFailure, ::testing::Values(1, 2, 3, 4));

// The array takes the image's descriptor into slot 0 and is told to free; after the array goes out
// of scope the image must still own its memory, and its 2 by 2 gray pixels, 4 bytes, must still be
// readable.
TEST_F(TQImageArrayTest, ClaimingABlockNeverFreesForeignMemory) {
    TQImage image(handle, 2, 2, FORMAT_GRAY, DATA_TYPE_EXT_1N_BYTE);
    {
        TQImageArray<2> array;
        ASSERT_EQ(array.attach_from(0, image), 0);
        array.set_need_free(true);
    }
    EXPECT_TRUE(image.need_to_free());
    EXPECT_EQ(pixels_of(image.data()).size(), 4u);
}

}  // namespace
}  // namespace kova
