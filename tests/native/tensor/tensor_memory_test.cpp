/*
 * Tests kova::Tensor memory handling against the emulator. Covered are construction and size
 * checks, copies and moves of owning and borrowing tensors, free and reset, adopting outside host
 * or device memory, syncs between tensors and quantizing conversions. The two flags after the
 * dtype choose whether host and device memory are allocated: the fixture's device_tensor passes
 * false, true for a device-only tensor. Fixture helpers upload values and read device or host
 * memory back. EmuTest's allocation and mapping counters show that memory is neither leaked nor
 * freed twice.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tensor_with_name.h"
#include "platform/emu_fixture.h"

namespace {

using kova::Handle;
using kova::Tensor;

class TensorTest : public EmuTest {
protected:
    Handle device_{0};

    // A device-only float32 tensor holding `values`.
    Tensor device_tensor(const std::vector<float>& values) {
        Tensor t(device_, {static_cast<int>(values.size())}, TQ_FLOAT32, false, true);
        // The upload copies the whole descriptor, which holds exactly values.size() floats here.
        tq_memcpy_s2d(device_.data(), t.dev_data(), const_cast<float*>(values.data()));
        return t;
    }

    std::vector<float> device_values(Tensor& t) {
        std::vector<float> out(t.size());
        // A partial copy of nbytes reads only the tensor's elements, even when the device block
        // behind it is larger.
        EXPECT_EQ(tq_memcpy_d2s_partial(device_.data(), out.data(), t.dev_data(), t.nbytes()), TQ_SUCCESS);
        return out;
    }

    static std::vector<float> host_values(const Tensor& t) {
        // Valid only for float32 tensors that have host memory.
        const float* p = static_cast<const float*>(t.sys_data());
        return std::vector<float>(p, p + t.size());
    }
};

TEST_F(TensorTest, HostOnlyTensorIsZeroFilled) {
    Tensor t({2, 3}, TQ_FLOAT32);
    EXPECT_EQ(t.size(), 6);
    EXPECT_EQ(t.nbytes(), 24);
    // Without a Handle there is no device, so the id is -1.
    EXPECT_EQ(t.device_id(), -1);
    EXPECT_FALSE(t.is_dev_data_valid());
    EXPECT_EQ(host_values(t), std::vector<float>(6, 0.0f));
    // An empty shape is a scalar of one element.
    Tensor scalar({}, TQ_INT8);
    EXPECT_EQ(scalar.size(), 1);
    EXPECT_EQ(scalar.nbytes(), 1);
    EXPECT_THROW(Tensor({2, -1}, TQ_INT8), kova::KovaTensorError);
}

TEST_F(TensorTest, ShapesWhoseByteSizeOverflowsAreRefused) {
    // 5 * 5581 * 8681 * 49477 * 384773 elements fit 64 bits; four bytes each do not.
    const std::vector<int> huge = {5, 5581, 8681, 49477, 384773};
    EXPECT_THROW(Tensor(huge, TQ_FLOAT32), kova::KovaTensorError);
    EXPECT_THROW(Tensor(device_, huge, TQ_FLOAT32, true, false), kova::KovaTensorError);
    Tensor source(device_, {16}, TQ_FLOAT32, true, true);
    // The view constructor runs the same byte-size check on its new shape.
    EXPECT_THROW(Tensor(source, huge, 0, true), kova::KovaTensorError);
}

TEST_F(TensorTest, CopyOfABorrowingTensorSharesDeviceMemory) {
    Tensor owner = device_tensor({1, 2, 3, 4});
    const auto allocations = counters().live_allocations;
    {
        // A 2-element view at element offset 2 borrows owner's device memory; its copy borrows
        // too, adds no allocation and gets no host memory.
        Tensor view(owner, std::vector<int>{2}, 2);
        Tensor copy(view);
        EXPECT_EQ(copy.dev_data().u.device.device_addr, view.dev_data().u.device.device_addr);
        EXPECT_EQ(copy.sys_data(), nullptr);
        EXPECT_EQ(counters().live_allocations, allocations);
    }
    // Owner's values are intact after the view and copy are destroyed, so neither of them freed or
    // overwrote its memory.
    EXPECT_EQ(device_values(owner), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(TensorTest, CopyOfAnOwningTensorDuplicatesItsValues) {
    Tensor owner = device_tensor({1, 2, 3});
    Tensor copy(owner);
    EXPECT_NE(copy.dev_data().u.device.device_addr, owner.dev_data().u.device.device_addr);
    EXPECT_EQ(device_values(copy), (std::vector<float>{1, 2, 3}));

    Tensor both(device_, {3}, TQ_FLOAT32, true, true);
    // Sets only the host side; the copy must still reproduce both sides.
    std::memcpy(both.sys_data(), std::vector<float>{5, 6, 7}.data(), 12);
    Tensor both_copy(both);
    EXPECT_EQ(host_values(both_copy), (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(device_values(both_copy), (std::vector<float>{5, 6, 7}));
}

TEST_F(TensorTest, CopyAssignmentReleasesTheTargetFirst) {
    Tensor target = device_tensor({0, 0});
    const auto allocations = counters().live_allocations;
    Tensor source = device_tensor({8, 9, 10});
    target = source;
    // Source adds one block. Assignment frees target's 2-float block and allocates a 3-float one,
    // so the total rises by one.
    EXPECT_EQ(counters().live_allocations, allocations + 1);
    EXPECT_EQ(target.shape(), std::vector<int>{3});
    EXPECT_EQ(device_values(target), (std::vector<float>{8, 9, 10}));
}

TEST_F(TensorTest, MoveIntoAViewFreesTheOwnerOnce) {
    Tensor source = device_tensor({1, 2, 3, 4});
    const auto allocations = counters().live_allocations;
    {
        // The view borrows the first two elements of source.
        Tensor view(source, std::vector<int>{2}, 0);
        Tensor owner = device_tensor({7, 8});
        view = std::move(owner);
        // The states are exchanged: the moved-from tensor now borrows what the view borrowed.
        EXPECT_FALSE(owner.own_dev_data());
        EXPECT_EQ(owner.dev_data().u.device.device_addr, source.dev_data().u.device.device_addr);
        EXPECT_TRUE(view.own_dev_data());
        EXPECT_EQ(device_values(view), (std::vector<float>{7, 8}));
    }
    // The block that view now owns is freed once at scope end, and owner, now borrowing, frees
    // nothing, so the count returns to its baseline.
    EXPECT_EQ(counters().live_allocations, allocations);
    // The memory owner now borrows belongs to source, and it survives.
    EXPECT_EQ(device_values(source), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(TensorTest, MoveKeepsEachSidesDeviceId) {
    Tensor host_only({2}, TQ_FLOAT32);
    Tensor on_device = device_tensor({1, 2});
    host_only = std::move(on_device);
    EXPECT_EQ(host_only.device_id(), 0);
    // The device id is not exchanged: the target takes the source's id, and the moved-from tensor
    // keeps its own.
    EXPECT_EQ(on_device.device_id(), 0);
    Tensor moved(std::move(host_only));
    EXPECT_EQ(moved.device_id(), 0);
    EXPECT_EQ(device_values(moved), (std::vector<float>{1, 2}));
}

TEST_F(TensorTest, FreeLeavesATensorWithoutMemory) {
    Tensor t(device_, {4}, TQ_FLOAT32, true, true);
    Tensor view(t, std::vector<int>{2}, 1);
    // Freeing a view releases none of t's memory, since t is freed and checked after this.
    view.free();
    EXPECT_FALSE(view.is_sys_data_valid() || view.is_dev_data_valid());
    t.free();
    // A second free is a no-op.
    t.free();
    EXPECT_FALSE(t.is_sys_data_valid() || t.is_dev_data_valid());
    EXPECT_EQ(t.shape(), std::vector<int>{4});
    // Syncing a tensor without memory must return without throwing.
    t.sync_s2d();
    t.sync_d2s();
}

TEST_F(TensorTest, HeapHostMemoryCopiesPartially) {
    // A raw 16-byte block, four floats, owned by the test rather than a tensor.
    tq_mem_desc_t block = alloc(16);
    std::vector<float> device_side = {1, 2, 3, 4};
    tq_memcpy_s2d(handle_, block, device_side.data());
    Tensor adopter(device_, {4}, TQ_FLOAT32, true, false);
    // Adopting the block makes its device values visible on the tensor's host side at once.
    adopter.reset_dev_data(block);
    EXPECT_EQ(host_values(adopter), device_side);
    {
        Tensor heap_copy(adopter);  // heap host memory over the shared device memory
        std::fill_n(static_cast<float*>(heap_copy.sys_data()), 4, 0.0f);
        // The count is in bytes: 4 bytes bring back only the first float, which gives {1, 0, 0,
        // 0}.
        heap_copy.sync_d2s(4);
        EXPECT_EQ(host_values(heap_copy), (std::vector<float>{1, 0, 0, 0}));
        // 17 bytes exceed the 16-byte block and are refused.
        EXPECT_THROW(heap_copy.sync_d2s(17), kova::KovaTensorError);
    }
    // The tensor lets go of the block before the test frees it.
    adopter.free();
    tq_free_device(handle_, block);
}

TEST_F(TensorTest, ResetReallocatesOnlyForAnotherByteSize) {
    Tensor t(device_, {2, 3}, TQ_FLOAT32, true, true);
    const auto address = t.dev_data().u.device.device_addr;
    // {3, 2} float32 is still 24 bytes, so the device block is kept.
    t.reset({3, 2}, TQ_FLOAT32);
    EXPECT_EQ(t.dev_data().u.device.device_addr, address);
    // Six int8 bytes differ from 24, so the block is reallocated at the new size while host memory
    // stays valid.
    t.reset({2, 3}, TQ_INT8);
    EXPECT_EQ(t.nbytes(), 6);
    EXPECT_EQ(t.dev_data().size, 6u);
    EXPECT_TRUE(t.is_sys_data_valid());
    // A zero-size shape is refused, and the tensor keeps its previous dtype and shape.
    EXPECT_THROW(t.reset({0}, TQ_FLOAT32), kova::KovaTensorError);
    EXPECT_EQ(t.dtype(), TQ_INT8);
    EXPECT_EQ(t.shape(), (std::vector<int>{2, 3}));

    Tensor host_only({4}, TQ_INT16);
    host_only.reset({16}, TQ_INT16);
    EXPECT_EQ(host_only.nbytes(), 32);
    // Writes all 32 bytes, which relies on the host buffer having grown from 8 bytes.
    std::memset(host_only.sys_data(), 1, 32);
}

TEST_F(TensorTest, ResetSysDataCopiesOrBorrows) {
    std::vector<float> values = {1, 2, 3, 4};
    std::vector<int> shape = {4};
    Tensor borrower(device_, {2}, TQ_FLOAT32, false, false);
    // A tensor without host memory of its own points at the caller's buffer.
    borrower.reset_sys_data(values.data(), shape);
    EXPECT_EQ(borrower.sys_data(), values.data());

    Tensor owner(device_, {4}, TQ_FLOAT32, true, true);
    // A tensor that owns host memory copies the values instead.
    owner.reset_sys_data(values.data(), shape);
    EXPECT_NE(owner.sys_data(), values.data());
    EXPECT_EQ(host_values(owner), values);

    Tensor device_only(device_, {4}, TQ_FLOAT32, false, true);
    // A device-only tensor cannot take host data this way.
    EXPECT_THROW(device_only.reset_sys_data(values.data(), shape), kova::KovaTensorError);
}

TEST_F(TensorTest, AdoptedDeviceMemoryIsNotFreed) {
    tq_mem_desc_t block = alloc(8);
    std::vector<float> values = {3, 4};
    tq_memcpy_s2d(handle_, block, values.data());
    const auto allocations = counters().live_allocations;
    {
        Tensor t(device_, {2}, TQ_FLOAT32, false, true);
        t.reset_dev_data(block);
        EXPECT_FALSE(t.own_dev_data());
        // The tensor was made without host memory, yet it can read the adopted block from the
        // host.
        EXPECT_EQ(host_values(t), values);
        EXPECT_EQ(counters().live_allocations, allocations);
    }
    // Host access set up for the adopted block is released with the tensor, so mappings return to
    // the fixture's baseline.
    EXPECT_EQ(counters().live_mappings, before_.live_mappings);
    // Adopted memory is not freed by the tensor; the test frees it below.
    EXPECT_EQ(counters().live_allocations, allocations);
    tq_free_device(handle_, block);
}

TEST_F(TensorTest, SyncFromChoosesThePathByMemories) {
    Tensor source = device_tensor({1, 2, 3});
    Tensor both(device_, {3}, TQ_FLOAT32, true, true);
    // A device-only source fills both the host and device sides of the destination.
    both.sync_from(&source);
    EXPECT_EQ(host_values(both), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(device_values(both), (std::vector<float>{1, 2, 3}));

    Tensor device_only(device_, {3}, TQ_FLOAT32, false, true);
    device_only.sync_from(&source);
    EXPECT_EQ(device_values(device_only), (std::vector<float>{1, 2, 3}));

    Tensor host_only({3}, TQ_FLOAT32);
    std::memcpy(host_only.sys_data(), std::vector<float>{4, 5, 6}.data(), 12);
    // A host-only source is uploaded into a device-only destination.
    device_only.sync_from(&host_only);
    EXPECT_EQ(device_values(device_only), (std::vector<float>{4, 5, 6}));
}

TEST_F(TensorTest, SyncToFillsBothSidesOfTheDestination) {
    Tensor source = device_tensor({7, 8});
    Tensor both(device_, {2}, TQ_FLOAT32, true, true);
    source.sync_to(&both);
    EXPECT_EQ(host_values(both), (std::vector<float>{7, 8}));
    EXPECT_EQ(device_values(both), (std::vector<float>{7, 8}));
    Tensor host_only({2}, TQ_FLOAT32);
    // A host-only destination receives a download.
    source.sync_to(&host_only);
    EXPECT_EQ(host_values(host_only), (std::vector<float>{7, 8}));
}

TEST_F(TensorTest, SyncFromCopiesOnlyWhatTheDestinationHolds) {
    tq_mem_desc_t block = alloc(64);
    std::vector<float> values(16);
    for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(i);
    tq_memcpy_s2d(handle_, block, values.data());
    {
        Tensor large_source(device_, {4}, TQ_FLOAT32, false, false);
        large_source.reset_dev_data(block);  // 64 bytes of device memory behind 4 elements
        Tensor small({4}, TQ_FLOAT32);
        // Only the destination's 16 bytes are copied, so the elements are 0..3 and not the whole
        // 64-byte block.
        small.sync_from(&large_source);
        EXPECT_EQ(host_values(small), (std::vector<float>{0, 1, 2, 3}));
    }
    tq_free_device(handle_, block);
}

TEST_F(TensorTest, SyncFromRefusalsAndFailures) {
    Tensor a = device_tensor({1, 2});
    Tensor ints(device_, {2}, TQ_INT32, false, true);
    Tensor longer = device_tensor({1, 2, 3});
    try {
        // An int32 source cannot sync into a float32 tensor.
        a.sync_from(&ints);
        FAIL();
    } catch (const kova::KovaTensorError& e) {
        EXPECT_STREQ(e.what(), "mismatch Tensor");
    }
    try {
        // A 3-element source cannot fit a 2-element destination, unlike the larger block earlier,
        // whose element count matched.
        longer.sync_to(&a);
        FAIL();
    } catch (const kova::KovaTensorError& e) {
        EXPECT_STREQ(e.what(), "size out of range");
    }
    Tensor b(device_, {2}, TQ_FLOAT32, false, true);
    tqemu_fail_next("tq_memcpy_d2s_partial", 1);
    // Both tensors are device-only, so the copy goes through the partial device-to-host call; its
    // one injected failure surfaces as KovaRuntimeError.
    EXPECT_THROW(b.sync_from(&a), kova::KovaRuntimeError);
}

TEST_F(TensorTest, ScaleFromInt32RoundsHalfAwayAndKeepsInt8Symmetric) {
    Tensor t({4}, TQ_INT8);
    std::vector<int> src = {3, -3, -1000, 1000};
    // At scale 0.5, 3 becomes 1.5 and rounds away from zero to 2, -1.5 rounds to -2, and ±500
    // clamp to ±127, never -128.
    t.scale_from_int32(src.data(), 0.5f, 4);
    const auto* q = static_cast<const int8_t*>(t.sys_data());
    EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{2, -2, -127, 127}));
    // A count of 3 converts only the first three elements; -1000 clamps to -127 again.
    t.scale_from_int32(src.data(), 1.0f, 3);
    EXPECT_EQ(q[2], -127);

    Tensor u({2}, TQ_UINT8);
    std::vector<int> wide = {-5, 600};
    // uint8 clamps -5 to 0 and 600 to 255.
    u.scale_from_int32(wide.data(), 1.0f, 2);
    const auto* p = static_cast<const uint8_t*>(u.sys_data());
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 255);
}

TEST_F(TensorTest, ScalePointerFormsCheckTheirCount) {
    Tensor t({2}, TQ_INT16);
    std::vector<float> src = {1.5f, -1.5f, 9.0f};
    // A count of 3 exceeds the tensor's two elements, and a negative count is refused too.
    EXPECT_THROW(t.scale_from(src.data(), 1.0f, 3), kova::KovaTensorError);
    EXPECT_THROW(t.scale_from(src.data(), 1.0f, -1), kova::KovaTensorError);
    // Without a count, every element is converted: 1.5 and -1.5 are stored as 2 and -2.
    t.scale_from(src.data(), 1.0f);
    std::vector<float> out(2);
    // Scaling back by 2 gives 4 and -4.
    t.scale_to(out.data(), 2.0f);
    EXPECT_EQ(out, (std::vector<float>{4.0f, -4.0f}));
    t.scale_from(static_cast<float*>(nullptr), 1.0f, 2);  // logged, nothing converted
    // A null destination is accepted like a null source.
    t.scale_to(nullptr, 1.0f, 2);
}

TEST_F(TensorTest, ReleaseTensorPtrDeletesOnce) {
    const auto allocations = counters().live_allocations;
    // The record holds a heap Tensor with an 8-byte device allocation.
    kova::TensorPTRWithName record("x", new Tensor(device_, {8}, TQ_UINT8, false, true));
    EXPECT_EQ(counters().live_allocations, allocations + 1);
    // Deletes the tensor and sets data to null.
    kova::ReleaseTensorPtr(record);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(counters().live_allocations, allocations);
    // With data already null, a second release does nothing, and the name is kept.
    kova::ReleaseTensorPtr(record);
    EXPECT_EQ(record.name, "x");
}

}  // namespace
