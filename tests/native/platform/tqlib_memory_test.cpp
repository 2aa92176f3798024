/*
 * Checks device memory in the emulated library: the per-device budget and live counters, bounds
 * checks on every copy form, sharing between contexts and devices, and pattern fills. Freed blocks
 * are kept per device up to a limit and handed out again under new addresses; they keep their old
 * contents unless the fill switch is on. Frame-sized blocks are backed by host pages when
 * allocated, a 512 MiB block is not, and zero fills past 64 MiB release pages. resident_pages
 * measures that backing with mincore on the host block that tqemu_resolve_mem returns for a
 * descriptor.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "platform/emu_fixture.h"
#include "tq/emu_internal.h"

using MemoryTest = EmuTest;

namespace {

// Pages of [data, data + size) that are backed by host memory now.
size_t resident_pages(const void* data, size_t size) {
    // Rounds the start down to a page and stretches the length to the end of the range. With
    // 4096-byte pages, data at 0x1010 and size 4096 give begin 0x1000 and length 4112, so two
    // pages are examined.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(data) + size - begin;
    std::vector<unsigned char> resident((length + page - 1) / page);
    // A failed mincore reports zero resident pages; mincore sets the low bit of a page's byte when
    // that page is resident.
    if (mincore(reinterpret_cast<void*>(begin), length, resident.data()) != 0) return 0;
    return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// Produces first, first + 1 and so on, wrapping after 255 because the elements are uint8_t.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

TEST_F(MemoryTest, AllocationIsBudgetedAndCounted) {
    // With a 3 MiB budget and 2 MiB live, another 2 MiB would make 4 MiB and is refused.
    ASSERT_EQ(tqemu_set_memory_size(0, 3u << 20), 0);
    tq_mem_desc_t a = alloc(2u << 20);
    tq_mem_desc_t b{};
    EXPECT_EQ(tq_malloc_device_byte(handle_, &b, 2u << 20), TQ_ERR_NOMEM);
    EXPECT_EQ(counters(0).live_allocations, 1);
    EXPECT_EQ(counters(0).live_bytes, 2 << 20);

    tq_dev_stat_t stat;
    ASSERT_EQ(tq_get_stat(handle_, &stat), TQ_SUCCESS);
    // The stat reports memory in MiB: 3 total and 2 used.
    EXPECT_EQ(stat.mem_total, 3);
    EXPECT_EQ(stat.mem_used, 2);

    tq_free_device(handle_, a);
    EXPECT_EQ(counters(0).live_bytes, 0);
    // Once the first block is freed, the whole budget is available to a single allocation.
    ASSERT_EQ(tq_malloc_device_byte(handle_, &b, 3u << 20), TQ_SUCCESS);
    tq_free_device(handle_, b);
}

TEST_F(MemoryTest, AddressesAreNotHostPointersAndHeapMasksAreChecked) {
    tq_mem_desc_t mem{};
    // Mask 6 sets bits 1 and 2, and the test expects heap id 1; masks 0 and 8 below are refused.
    ASSERT_EQ(tq_malloc_device_byte_heap_mask(handle_, &mem, 6, 64), TQ_SUCCESS);
    EXPECT_EQ(mem.size, 64u);
    EXPECT_EQ(mem.flags.mem_type, TQ_MEM_TYPE_DEVICE);
    EXPECT_EQ(mem.flags.gmem_heapid, 1u);
    // Device addresses have bits above 47 set, so they cannot be mistaken for host pointers.
    EXPECT_NE(tq_mem_get_device_addr(mem) >> 48, 0u);  // outside every user-space host address
    tq_free_device(handle_, mem);

    tq_mem_desc_t bad{};
    EXPECT_EQ(tq_malloc_device_byte_heap_mask(handle_, &bad, 0, 64), TQ_ERR_PARAM);
    EXPECT_EQ(tq_malloc_device_byte_heap_mask(handle_, &bad, 8, 64), TQ_ERR_PARAM);
    EXPECT_EQ(tq_malloc_device_byte(handle_, nullptr, 64), TQ_ERR_PARAM);
}

TEST_F(MemoryTest, RoundTripThroughDeviceKeepsBytes) {
    tq_mem_desc_t mem = alloc(1000);
    auto src = iota_bytes(1000);
    std::vector<uint8_t> back(1000, 0xEE);
    ASSERT_EQ(tq_memcpy_s2d(handle_, mem, src.data()), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
    EXPECT_EQ(back, src);

    // Offset and partial forms address bytes inside the descriptor.
    uint8_t four[4] = {9, 8, 7, 6};
    // Offset 996 plus 4 bytes ends exactly at the last byte of the 1000-byte allocation.
    ASSERT_EQ(tq_memcpy_s2d_partial_offset(handle_, mem, four, 4, 996), TQ_SUCCESS);
    uint8_t out[4];
    ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, out, mem, 4, 996), TQ_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(four, four + 4));
    ASSERT_EQ(tq_memcpy_d2s_partial(handle_, out, mem, 4), TQ_SUCCESS);
    // The partial form reads from offset 0, where iota_bytes put 0, 1, 2, 3.
    EXPECT_EQ(out[3], 3);

    // A descriptor of a sub-range works like any other.
    tq_mem_desc_t sub = tq_mem_from_device(tq_mem_get_device_addr(mem) + 10, 20);
    // Byte 10 of the allocation holds 10 from iota_bytes, which shows the sub-range descriptor
    // starts at the right byte.
    ASSERT_EQ(tq_memcpy_d2s(handle_, out, tq_mem_from_device(tq_mem_get_device_addr(sub), 4)), TQ_SUCCESS);
    EXPECT_EQ(out[0], 10);
    tq_free_device(handle_, mem);
}

TEST_F(MemoryTest, RangesPastTheMemoryAreRefused) {
    tq_mem_desc_t mem = alloc(100);
    std::vector<uint8_t> buf(200);
    const unsigned long long addr = tq_mem_get_device_addr(mem);
    // 101 bytes do not fit into 100.
    EXPECT_EQ(tq_memcpy_s2d_partial(handle_, mem, buf.data(), 101), TQ_ERR_RANGE);
    // Offset 100 plus one byte reaches past the end.
    EXPECT_EQ(tq_memcpy_s2d_partial_offset(handle_, mem, buf.data(), 1, 100), TQ_ERR_RANGE);
    // 0xFFFFFFFF + 2 would wrap to 1 in 32-bit arithmetic, yet the range must still be refused.
    EXPECT_EQ(tq_memcpy_d2s_partial_offset(handle_, buf.data(), mem, 0xFFFFFFFFu, 2), TQ_ERR_RANGE);
    // A descriptor that claims more than its allocation holds, or starts before it.
    EXPECT_EQ(tq_memcpy_d2s(handle_, buf.data(), tq_mem_from_device(addr, 101)), TQ_ERR_RANGE);
    // Starting one byte before the allocation is refused just like running past its end.
    EXPECT_EQ(tq_memcpy_d2s(handle_, buf.data(), tq_mem_from_device(addr - 1, 10)), TQ_ERR_RANGE);
    // An address inside no allocation gives a device error rather than a range error.
    EXPECT_EQ(tq_memcpy_d2s(handle_, buf.data(), tq_mem_from_device(0, 10)), TQ_ERR_DEVICE);
    // A system-memory descriptor where device memory is expected is a parameter error.
    EXPECT_EQ(tq_memcpy_d2s(handle_, buf.data(), tq_mem_from_system(buf.data())), TQ_ERR_PARAM);
    EXPECT_EQ(tq_memcpy_s2d(handle_, mem, nullptr), TQ_ERR_PARAM);
    // Source offset 50 plus 51 bytes is 101, one past the 100-byte block.
    EXPECT_EQ(tq_memcpy_d2d_byte(handle_, mem, 50, mem, 0, 51), TQ_ERR_RANGE);

    // Freed memory is gone for good; freeing a range that is not an allocation's start changes nothing.
    tq_free_device(handle_, tq_mem_from_device(addr + 4, 10));
    // The sub-range free was ignored, and the allocation is still live.
    EXPECT_EQ(counters(0).live_allocations, 1);
    tq_free_device(handle_, mem);
    EXPECT_EQ(tq_memcpy_d2s(handle_, buf.data(), mem), TQ_ERR_RANGE);
    tq_mem_desc_t next = alloc(100);
    // The freed address is not handed out again.
    EXPECT_NE(tq_mem_get_device_addr(next), addr);
    tq_free_device(handle_, next);
}

TEST_F(MemoryTest, MemoryIsSharedByContextsOfOneDeviceOnly) {
    ASSERT_EQ(tqemu_set_device_count(2), 0);
    tq_handle_t same = open(0);
    tq_handle_t other = open(1);
    tq_mem_desc_t mem = alloc(16);
    auto src = iota_bytes(16, 1);
    std::vector<uint8_t> back(16);
    // Written through another context of device 0 and read back through handle_, because memory
    // belongs to the device rather than the context.
    ASSERT_EQ(tq_memcpy_s2d(same, mem, src.data()), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
    EXPECT_EQ(back, src);
    // A context of device 1 cannot reach device 0's memory.
    EXPECT_EQ(tq_memcpy_d2s(other, back.data(), mem), TQ_ERR_DEVICE);
    tq_free_device(other, mem);  // refused: still allocated
    EXPECT_EQ(counters(0).live_allocations, 1);

    // Memory outlives the context that allocated it.
    tq_dev_free(handle_);
    // handle_ is reopened on device 0 after being freed, and the allocation made through the old
    // context is still readable.
    ASSERT_EQ(tq_dev_request(&handle_, 0), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
    tq_free_device(same, mem);
}

TEST_F(MemoryTest, CardToCardCopiesAcrossDevices) {
    ASSERT_EQ(tqemu_set_device_count(2), 0);
    tq_handle_t other = open(1);
    tq_mem_desc_t src = alloc(32);
    tq_mem_desc_t dst = alloc(32, other);
    tq_mem_desc_t small = alloc(16, other);
    auto bytes = iota_bytes(32, 5);
    std::vector<uint8_t> back(32);
    ASSERT_EQ(tq_memcpy_s2d(handle_, src, bytes.data()), TQ_SUCCESS);
    // Copies from memory on handle_'s device to memory on other's device.
    ASSERT_EQ(tq_memcpy_c2c(handle_, other, src, dst, true), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(other, back.data(), dst), TQ_SUCCESS);
    EXPECT_EQ(back, bytes);
    // The 16-byte destination cannot take 32 bytes.
    EXPECT_EQ(tq_memcpy_c2c(handle_, other, src, small, true), TQ_ERR_RANGE);
    // With the handles swapped, src is not on the first handle's device, which is a device error.
    EXPECT_EQ(tq_memcpy_c2c(other, handle_, src, dst, true), TQ_ERR_DEVICE);
    tq_free_device(handle_, src);
    tq_free_device(other, dst);
    tq_free_device(other, small);
}

TEST_F(MemoryTest, DeviceToDeviceByteAndStrideCopies) {
    tq_mem_desc_t a = alloc(64);
    tq_mem_desc_t b = alloc(64);
    auto bytes = iota_bytes(64);
    ASSERT_EQ(tq_memcpy_s2d(handle_, a, bytes.data()), TQ_SUCCESS);
    std::vector<uint8_t> zeros(64, 0);
    ASSERT_EQ(tq_memcpy_s2d(handle_, b, zeros.data()), TQ_SUCCESS);

    // Copies 4 bytes from offset 16 of a to offset 8 of b; bytes 7 and 12 of b stay zero.
    ASSERT_EQ(tq_memcpy_d2d_byte(handle_, b, 8, a, 16, 4), TQ_SUCCESS);
    std::vector<uint8_t> back(64);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), b), TQ_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 8, back.begin() + 12), (std::vector<uint8_t>{16, 17, 18, 19}));
    EXPECT_EQ(back[7], 0);
    EXPECT_EQ(back[12], 0);

    // Every third 2-byte element of a into consecutive elements of b.
    ASSERT_EQ(tq_memcpy_s2d(handle_, b, zeros.data()), TQ_SUCCESS);
    // Element i of a starts at byte 3 × 2 × i, so the 2-byte elements at 0, 6, 12 and 18 land in
    // bytes 0 to 7 of b, and byte 8 stays zero.
    ASSERT_EQ(tq_memcpy_d2d_stride(handle_, b, 1, a, 3, 4, 2), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), b), TQ_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 9),
              (std::vector<uint8_t>{0, 1, 6, 7, 12, 13, 18, 19, 0}));
    // The last element of a stride copy must still lie inside the memory.
    EXPECT_EQ(tq_memcpy_d2d_stride(handle_, b, 1, a, 11, 4, 2), TQ_ERR_RANGE);
    // An element width of 3 is refused.
    EXPECT_EQ(tq_memcpy_d2d_stride(handle_, b, 1, a, 1, 4, 3), TQ_ERR_PARAM);
    tq_free_device(handle_, a);
    tq_free_device(handle_, b);
}

TEST_F(MemoryTest, MemsetRepeatsThePatternToTheLastByte) {
    tq_mem_desc_t mem = alloc(10);
    std::vector<uint8_t> back(10);
    uint32_t word = 0x04030201;
    // The expected bytes assume a little-endian host, where 0x04030201 gives 1, 2, 3, 4. Ten bytes
    // take the pattern twice and then its first two bytes.
    ASSERT_EQ(tq_memset_device_ext(handle_, &word, 4, mem), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2}));
    uint16_t half = 0xBBAA;
    ASSERT_EQ(tq_memset_device_ext(handle_, &half, 2, mem), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
    EXPECT_EQ(back[0], 0xAA);
    // Ten bytes hold five copies of AA BB, so odd index 9 holds 0xBB.
    EXPECT_EQ(back[9], 0xBB);
    // A pattern width of 3 is refused, and so is a null pattern.
    EXPECT_EQ(tq_memset_device_ext(handle_, &word, 3, mem), TQ_ERR_PARAM);
    EXPECT_EQ(tq_memset_device_ext(handle_, nullptr, 1, mem), TQ_ERR_PARAM);
    tq_free_device(handle_, mem);
}

TEST_F(MemoryTest, ZeroSizeIsValid) {
    tq_mem_desc_t mem = alloc(4096);
    tq_mem_desc_t empty = alloc(0);
    // A zero-byte allocation still gets an address of its own.
    EXPECT_NE(tq_mem_get_device_addr(empty), tq_mem_get_device_addr(mem));
    std::vector<uint8_t> back(1);
    // Reading an empty descriptor succeeds and copies nothing.
    EXPECT_EQ(tq_memcpy_d2s(handle_, back.data(), empty), TQ_SUCCESS);
    tq_free_device(handle_, mem);
    tq_free_device(handle_, empty);
}

struct NewMemoryCase {
    unsigned int size;
    bool fill;
};

class NewMemoryTest : public EmuTest, public ::testing::WithParamInterface<NewMemoryCase> {
protected:
    std::vector<uint8_t> read_all(tq_mem_desc_t mem) {
        // Pre-filled with 0x55 so that any bytes the copy did not write would show.
        std::vector<uint8_t> back(mem.size, 0x55);
        EXPECT_EQ(tq_memcpy_d2s(handle_, back.data(), mem), TQ_SUCCESS);
        return back;
    }
};

// Fresh memory reads zeros. With the fill switch on, every new allocation and mapping reads the fill
// byte, blocks reused from freed memory included, so a caller relying on zeros it did not write shows.
TEST_P(NewMemoryTest, ReadsZerosOrTheFillByte) {
    const auto [size, fill] = GetParam();
    ASSERT_EQ(tqemu_set_fill_new_memory(fill), 0);
    const std::vector<uint8_t> filled(size, 0xCD);
    tq_mem_desc_t first = alloc(size);
    EXPECT_EQ(read_all(first), fill ? filled : std::vector<uint8_t>(size, 0));
    std::vector<uint8_t> used(size, 0x11);
    // Writes 0x11 before freeing, so a reused block without filling would show 0x11 instead of the
    // fill byte.
    ASSERT_EQ(tq_memcpy_s2d(handle_, first, used.data()), TQ_SUCCESS);
    tq_free_device(handle_, first);

    tq_mem_desc_t second = alloc(size);
    unsigned long long vmem = 0;
    ASSERT_EQ(tq_mem_mmap_device_mem(handle_, &second, &vmem), TQ_SUCCESS);
    // Without fill, second is not checked, since a reused block may keep the bytes written before,
    // as the next test shows.
    if (fill) {
        EXPECT_EQ(read_all(second), filled);
        const auto* shadow = reinterpret_cast<const uint8_t*>(vmem);
        EXPECT_EQ(std::vector<uint8_t>(shadow, shadow + size), filled);
    }
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, reinterpret_cast<void*>(vmem), size), TQ_SUCCESS);
    tq_free_device(handle_, second);
}

// Runs 4096 and 300001 bytes each with and without fill, plus 1 MiB with fill; 300001 is not a
// multiple of the page size.
INSTANTIATE_TEST_SUITE_P(HeapAndPages, NewMemoryTest,
                         ::testing::Values(NewMemoryCase{4096, false}, NewMemoryCase{4096, true},
                                           NewMemoryCase{300001, false}, NewMemoryCase{300001, true},
                                           NewMemoryCase{1u << 20, true}),
                         [](const ::testing::TestParamInfo<NewMemoryCase>& info) {
                             // Produces names such as 4096_filled or 300001_plain.
                             return std::to_string(info.param.size) + (info.param.fill ? "_filled" : "_plain");
                         });

TEST_F(MemoryTest, FreedBlocksComeBackUnderNewAddresses) {
    ASSERT_EQ(tqemu_set_fill_new_memory(0), 0);
    constexpr unsigned int kSize = 1u << 20;
    tq_mem_desc_t first = alloc(kSize);
    auto written = iota_bytes(kSize);
    ASSERT_EQ(tq_memcpy_s2d(handle_, first, written.data()), TQ_SUCCESS);
    tq_free_device(handle_, first);
    // The freed MiB moves from live bytes to kept bytes.
    EXPECT_EQ(counters(0).live_bytes, 0);
    EXPECT_EQ(counters(0).kept_bytes, kSize);

    // 100 bytes less still falls in the freed block's size class, so the kept block is reused and
    // kept_bytes drops to 0.
    tq_mem_desc_t second = alloc(kSize - 100);  // same size class
    EXPECT_NE(tq_mem_get_device_addr(second), tq_mem_get_device_addr(first));
    EXPECT_EQ(counters(0).kept_bytes, 0);
    std::vector<uint8_t> back(kSize - 100);
    ASSERT_EQ(tq_memcpy_d2s(handle_, back.data(), second), TQ_SUCCESS);
    // With fill off, the reused block still holds what was written before the free.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), written.begin()));  // the warm block, not new pages
    // The first descriptor's address stays invalid after its block is reused.
    EXPECT_NE(tq_memcpy_d2s(handle_, back.data(), first), TQ_SUCCESS);  // the old address stays dead
    tq_free_device(handle_, second);
}

TEST_F(MemoryTest, KeptBlocksYieldToTheBudgetAndStayBounded) {
    ASSERT_EQ(tqemu_set_memory_size(0, 8u << 20), 0);
    // 6 MiB of the 8 MiB budget becomes a kept block.
    tq_free_device(handle_, alloc(6u << 20));
    EXPECT_EQ(counters(0).kept_bytes, 6 << 20);
    // 4 MiB live plus 6 MiB kept is 10 MiB, past the 8 MiB budget, so the kept block is dropped.
    tq_mem_desc_t other = alloc(4u << 20);  // live and kept together would pass the budget
    EXPECT_EQ(counters(0).kept_bytes, 0);
    tq_free_device(handle_, other);

    ASSERT_EQ(tqemu_set_memory_size(0, 1ULL << 30), 0);
    std::vector<tq_mem_desc_t> frames;
    // Forty 8 MiB frames free 320 MiB, more than the device keeps.
    for (int i = 0; i < 40; ++i) frames.push_back(alloc(8u << 20));
    for (const tq_mem_desc_t& m : frames) tq_free_device(handle_, m);
    // Kept bytes stop at 256 MiB, which is 32 of the 40 frames.
    EXPECT_EQ(counters(0).kept_bytes, 256 << 20);  // the per-device limit
    tqemu_reset();
    // Reset empties the kept blocks.
    EXPECT_EQ(counters(0).kept_bytes, 0);
}

// New device memory is backed when allocated, as on a card: the first frame written into it does not
// fault page by page. Only budget-sized blocks nobody may ever write are backed on touch.
TEST_F(MemoryTest, NewMemoryIsBackedWhenAllocatedUpToFrameSizes) {
    ASSERT_EQ(tqemu_set_fill_new_memory(0), 0);  // filling would back every page anyway
    constexpr unsigned int kFrame = 4u << 20;
    // 4 MiB is 1024 pages, counted with 4096-byte pages.
    constexpr size_t kFramePages = kFrame / 4096;
    tq_mem_desc_t mem = alloc(kFrame);
    void* block = nullptr;
    ASSERT_EQ(tqemu_resolve_mem(handle_, mem, &block), TQ_SUCCESS);
    // Every page of the new 4 MiB block is resident before any write.
    EXPECT_EQ(resident_pages(block, kFrame), kFramePages) << "a new frame-sized block waits for its first touch";

    unsigned long long vmem = 0;
    ASSERT_EQ(tq_mem_mmap_device_mem(handle_, &mem, &vmem), TQ_SUCCESS);
    // The new host mapping is fully backed at once as well.
    EXPECT_EQ(resident_pages(reinterpret_cast<void*>(vmem), kFrame), kFramePages) << "a new host mapping waits";
    EXPECT_EQ(tq_mem_unmap_device_mem(handle_, reinterpret_cast<void*>(vmem), kFrame), TQ_SUCCESS);
    tq_free_device(handle_, mem);

    constexpr unsigned int kHuge = 512u << 20;
    tq_mem_desc_t huge = alloc(kHuge);
    ASSERT_EQ(tqemu_resolve_mem(handle_, huge, &block), TQ_SUCCESS);
    // The 512 MiB block has fewer resident pages than a single frame holds.
    EXPECT_LT(resident_pages(block, kHuge), kFramePages) << "an untouched 512 MiB block took host memory";
    std::vector<uint8_t> tail(4096, 0x77), back(4096);
    // The last page of the huge block can still be written and read back.
    ASSERT_EQ(tq_memcpy_s2d_partial_offset(handle_, huge, tail.data(), 4096, kHuge - 4096), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, back.data(), huge, 4096, kHuge - 4096), TQ_SUCCESS);
    EXPECT_EQ(back, tail);
    tq_free_device(handle_, huge);
}

// Zeroing a budget-sized range gives its pages back instead of writing them, so zero-filling
// gigabytes takes no host memory; the bytes around the range keep their values.
TEST_F(MemoryTest, ZeroFillOfALargeRangeTakesNoHostMemory) {
    constexpr unsigned int kHuge = 512u << 20;
    constexpr unsigned int kEdge = 3 * 4096;
    ASSERT_EQ(tqemu_set_fill_new_memory(0), 0);  // filling would back every page
    tq_mem_desc_t huge = alloc(kHuge);
    const std::vector<uint8_t> marks(kEdge, 0x77);
    // Marks 12288 bytes of 0x77 at each end of the block.
    ASSERT_EQ(tq_memcpy_s2d_partial_offset(handle_, huge, const_cast<uint8_t*>(marks.data()), kEdge, 0), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_s2d_partial_offset(handle_, huge, const_cast<uint8_t*>(marks.data()), kEdge, kHuge - kEdge),
              TQ_SUCCESS);
    uint32_t zero = 0;
    // The zero range leaves the first and last 100 bytes of the block untouched.
    tq_mem_desc_t inner = tq_mem_from_device(tq_mem_get_device_addr(huge) + 100, kHuge - 200);
    ASSERT_EQ(tq_memset_device_ext(handle_, &zero, 4, inner), TQ_SUCCESS);

    void* block = nullptr;
    ASSERT_EQ(tqemu_resolve_mem(handle_, huge, &block), TQ_SUCCESS);
    // At most two pages stay resident, the ones holding the 100 kept bytes at each end.
    EXPECT_LE(resident_pages(block, kHuge), 2u) << "zero-filling 512 MiB took host memory";
    std::vector<uint8_t> head(kEdge), tail(kEdge);
    ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, head.data(), huge, kEdge, 0), TQ_SUCCESS);
    ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, tail.data(), huge, kEdge, kHuge - kEdge), TQ_SUCCESS);
    std::vector<uint8_t> expected_head(marks), expected_tail(marks);
    // Head expects 100 bytes of 0x77 followed by zeros; tail expects zeros followed by the last
    // 100 bytes of 0x77.
    std::fill(expected_head.begin() + 100, expected_head.end(), 0);
    std::fill(expected_tail.begin(), expected_tail.end() - 100, 0);
    EXPECT_EQ(head, expected_head);
    EXPECT_EQ(tail, expected_tail);
    tq_free_device(handle_, huge);
}

struct ZeroFillCase {
    unsigned int size;
    bool gives_pages_back;
};

class ZeroFillBackingTest : public EmuTest, public ::testing::WithParamInterface<ZeroFillCase> {};

// Blocks up to 64 MiB are backed when allocated and stay backed through a zero fill, so the next
// frame written into them does not fault page by page; only longer ranges give their pages back.
// The block is written first so that every page is backed before the zero fill.
TEST_P(ZeroFillBackingTest, OnlyRangesPast64MiBGiveTheirPagesBack) {
    const auto [size, gives_back] = GetParam();
    ASSERT_EQ(tqemu_set_fill_new_memory(0), 0);
    tq_mem_desc_t mem = alloc(size);
    uint8_t mark = 0xAB;
    // A one-byte fill of 0xAB writes every page, so all pages are resident before the zero fill.
    ASSERT_EQ(tq_memset_device_ext(handle_, &mark, 1, mem), TQ_SUCCESS);
    uint32_t zero = 0;
    ASSERT_EQ(tq_memset_device_ext(handle_, &zero, 4, mem), TQ_SUCCESS);

    void* block = nullptr;
    ASSERT_EQ(tqemu_resolve_mem(handle_, mem, &block), TQ_SUCCESS);
    // Rounds up to whole pages, so 64 MiB plus 1 byte gives 16385 pages.
    const size_t pages = (size + 4095) / 4096;
    // Checked before reading back: a read maps the zero page, which counts as resident.
    if (gives_back) {
        EXPECT_LE(resident_pages(block, size), 1u) << "only the partial last page is written";
    } else {
        EXPECT_EQ(resident_pages(block, size), pages);
    }
    // Samples the first, middle and last 4096 bytes of the block.
    for (unsigned int offset : {0u, size / 2, size - 4096}) {
        std::vector<uint8_t> back(4096, 0x55);
        ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, back.data(), mem, 4096, offset), TQ_SUCCESS);
        EXPECT_EQ(back, std::vector<uint8_t>(4096, 0)) << "at " << offset;
    }
    tq_free_device(handle_, mem);
}

// 4 MiB and exactly 64 MiB keep their pages, while one byte more gives them back.
INSTANTIATE_TEST_SUITE_P(AroundTheEdge, ZeroFillBackingTest,
                         ::testing::Values(ZeroFillCase{4u << 20, false}, ZeroFillCase{64u << 20, false},
                                           ZeroFillCase{(64u << 20) + 1, true}),
                         [](const ::testing::TestParamInfo<ZeroFillCase>& info) {
                             return std::to_string(info.param.size) +
                                    (info.param.gives_pages_back ? "_given_back" : "_kept");
                         });

struct PatternFillCase {
    unsigned int size;
    std::vector<uint8_t> pattern;
};

class PatternFillTest : public EmuTest, public ::testing::WithParamInterface<PatternFillCase> {};

// A pattern that only starts with a zero byte is no zero fill. The large block is checked at its
// start, middle and end (odd offsets and a partial pattern at the end included).
TEST_P(PatternFillTest, PatternLeadingWithZeroIsWrittenWhole) {
    const PatternFillCase& c = GetParam();
    const auto width = static_cast<unsigned int>(c.pattern.size());
    tq_mem_desc_t mem = alloc(c.size);
    ASSERT_EQ(tq_memset_device_ext(handle_, const_cast<uint8_t*>(c.pattern.data()), static_cast<int>(width), mem),
              TQ_SUCCESS);
    // At most three pages are sampled. For 1001 bytes the sample is the whole block, and all three
    // offsets are 0.
    const unsigned int sample = std::min(c.size, 3u * 4096);
    // For 67112963 bytes the middle offset is (67112963 - 12288) / 2 = 33550337, an odd offset at
    // which a 4-byte pattern reads from its second byte.
    for (unsigned int offset : {0u, (c.size - sample) / 2, c.size - sample}) {
        std::vector<uint8_t> back(sample), expected(sample);
        ASSERT_EQ(tq_memcpy_d2s_partial_offset(handle_, back.data(), mem, sample, offset), TQ_SUCCESS);
        // The pattern is phased from the start of the allocation, so byte offset + i takes
        // pattern[(offset + i) % width].
        for (unsigned int i = 0; i < sample; ++i) expected[i] = c.pattern[(offset + i) % width];
        EXPECT_EQ(back, expected) << "at " << offset;
    }
    tq_free_device(handle_, mem);
}

// Widths 4 and 2, each at 1001 bytes and at just over 64 MiB, so the large cases pass the size at
// which zero fills release pages.
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, PatternFillTest,
                         ::testing::Values(PatternFillCase{1001, {0x00, 0x11, 0x22, 0x33}},
                                           PatternFillCase{1001, {0x00, 0xFF}},
                                           PatternFillCase{(64u << 20) + 4099, {0x00, 0x11, 0x22, 0x33}},
                                           PatternFillCase{(64u << 20) + 4099, {0x00, 0xFF}}),
                         [](const ::testing::TestParamInfo<PatternFillCase>& info) {
                             // Produces names such as 1001_width4.
                             return std::to_string(info.param.size) + "_width" +
                                    std::to_string(info.param.pattern.size());
                         });

TEST_F(MemoryTest, InjectedAllocationFailureLeavesNothingBehind) {
    tqemu_fail_next("tq_malloc_device_byte_heap_mask", 1);
    tq_mem_desc_t mem{};
    // The armed failure hits this call and leaves no allocation behind.
    EXPECT_EQ(tq_malloc_device_byte_heap_mask(handle_, &mem, 7, 64), TQ_ERR_INJECTED);
    EXPECT_EQ(counters(0).live_allocations, 0);
    // The single armed failure has been used up, so the retry succeeds.
    ASSERT_EQ(tq_malloc_device_byte_heap_mask(handle_, &mem, 7, 64), TQ_SUCCESS);
    tq_free_device(handle_, mem);
}
