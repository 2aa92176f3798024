/*
 * Tests how kova::Handle shares emulator contexts, seen through the fixture's open_contexts
 * counter and the static handle_map guarded by map_mutex. A handle opened by id registers its raw
 * context. Copies of it, and handles later built from that same raw pointer, share one owner, and
 * the context is closed and unregistered when the last of them goes. Raw contexts opened outside
 * Handle are wrapped without being registered or freed. The file also covers refused ids, the
 * per-object chip name cache and assignment.
 */
#include <gtest/gtest.h>

#include "kova/handle.h"
#include "kova/status.h"
#include "platform/emu_fixture.h"

namespace {

using kova::Handle;

class HandleTest : public EmuTest {
protected:
    // Takes the same mutex before reading the static map; the result is 0 or 1.
    static size_t registered(tq_handle_t raw) {
        std::lock_guard<std::mutex> lock(Handle::map_mutex);
        return Handle::handle_map.count(raw);
    }
};

TEST_F(HandleTest, DefaultHandleHoldsNoDevice) {
    Handle handle;
    EXPECT_EQ(handle.get_device_id(), -1);
    EXPECT_EQ(handle.data(), nullptr);
    EXPECT_EQ(handle.get_sn(), "Error");
    EXPECT_EQ(handle.get_target(), "Error");
}

TEST_F(HandleTest, SameIdOpensDistinctContexts) {
    // The baseline is taken after the fixture's own setup, so only contexts opened here are
    // counted.
    const auto base = counters().open_contexts;
    auto first = std::make_unique<Handle>(0);
    Handle second(0);
    EXPECT_NE(first->data(), second.data());
    EXPECT_EQ(registered(first->data()), 1u);
    EXPECT_EQ(registered(second.data()), 1u);
    const tq_handle_t first_raw = first->data();
    first.reset();
    // Destroying first unregisters its context, while one context above base remains for second.
    EXPECT_EQ(registered(first_raw), 0u);
    EXPECT_EQ(counters().open_contexts, base + 1);
    EXPECT_EQ(tq_get_devid(second.data()), 0);
}

TEST_F(HandleTest, RawHandleSharesTheOwnerOfADeviceOpenedById) {
    const auto base = counters().open_contexts;
    auto opened = std::make_unique<Handle>(0);
    auto copy = std::make_unique<Handle>(*opened);
    const tq_handle_t raw = opened->data();
    opened.reset();
    // Built from a raw pointer whose id-opened owner is already gone, it still finds the
    // registered entry and joins the owner that copy holds.
    auto wrapped = std::make_unique<Handle>(raw);
    EXPECT_EQ(wrapped->get_device_id(), 0);
    EXPECT_EQ(wrapped->shaptr(), copy->shaptr());
    copy.reset();
    // After copy goes, wrapped alone keeps the context open.
    EXPECT_EQ(counters().open_contexts, base + 1);
    EXPECT_EQ(registered(raw), 1u);
    wrapped.reset();
    EXPECT_EQ(counters().open_contexts, base);
    EXPECT_EQ(registered(raw), 0u);
}

TEST_F(HandleTest, RawHandleOpenedElsewhereIsNeverFreed) {
    // Opened through the fixture rather than Handle, so it never enters handle_map.
    tq_handle_t raw = open(0);
    const auto contexts = counters().open_contexts;
    {
        Handle wrapped(raw);
        Handle copy(wrapped);
        EXPECT_EQ(copy.data(), raw);
        EXPECT_EQ(registered(raw), 0u);
    }
    EXPECT_EQ(counters().open_contexts, contexts);
}

TEST_F(HandleTest, RefusedDeviceThrowsAndRegistersNothing) {
    size_t entries;
    {
        std::lock_guard<std::mutex> lock(Handle::map_mutex);
        entries = Handle::handle_map.size();
    }
    // The test expects device 9 to be refused; the map size afterwards shows a failed constructor
    // leaves no entry.
    EXPECT_THROW(Handle(9), kova::KovaDeviceError);
    std::lock_guard<std::mutex> lock(Handle::map_mutex);
    EXPECT_EQ(Handle::handle_map.size(), entries);
}

TEST_F(HandleTest, CopiesAndAssignmentStartWithAnEmptyChipNameCache) {
    tqemu_set_board_name(0, "SC-7310");
    Handle handle(0);
    EXPECT_EQ(handle.get_target(), "TQ7310");
    tqemu_set_board_name(0, "SE7350");
    // The first answer is cached, so renaming the board does not change it.
    EXPECT_EQ(handle.get_target(), "TQ7310");
    Handle copy(handle);
    // A copy starts with an empty cache and queries the board again, so it sees the new name.
    EXPECT_EQ(copy.get_target(), "TQ7350");

    Handle& self = handle;
    // Self-assignment keeps the existing cache.
    handle = self;
    EXPECT_EQ(handle.get_target(), "TQ7310");
    Handle other;
    // Assignment takes the device id but not the cache, so other queries the current name.
    other = handle;
    EXPECT_EQ(other.get_device_id(), 0);
    EXPECT_EQ(other.get_target(), "TQ7350");
}

TEST_F(HandleTest, AssigningAnotherDeviceReplacesIdAndReleasesThePrevious) {
    // Two emulated devices, so id 1 can be opened.
    tqemu_set_device_count(2);
    const auto base = counters().open_contexts;
    Handle handle(0);
    handle = Handle(1);
    EXPECT_EQ(handle.get_device_id(), 1);
    // Only one context above base remains, so the device 0 context was released when the handle
    // took device 1.
    EXPECT_EQ(counters().open_contexts, base + 1);
}

}  // namespace
