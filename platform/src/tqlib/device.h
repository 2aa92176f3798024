#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "settings.h"
#include "tq/tqlib.h"

namespace tqemu {

// One device allocation and its host backing store.
struct Allocation {
    Allocation(uint64_t address, uint64_t size, int heap_mask, BlockCache::Block store)
        : address(address), size(size), heap_mask(heap_mask), store(std::move(store)) {}
    const uint64_t address;
    const uint64_t size;
    const int heap_mask;
    BlockCache::Block store;
};

// A shadow host buffer of a device range; synchronised only by flush and invalidate.
struct Mapping {
    Mapping(uint64_t address, uint64_t size, std::shared_ptr<Allocation> allocation, BlockCache::Block shadow)
        : address(address), size(size), allocation(std::move(allocation)), shadow(std::move(shadow)) {}
    const uint64_t address;
    const uint64_t size;
    const std::shared_ptr<Allocation> allocation;  // keeps the device side alive while mapped
    BlockCache::Block shadow;
};

// A checked device range: the allocation that holds it and the host pointer of its first byte.
struct DeviceRange {
    std::shared_ptr<Allocation> allocation;
    char* host = nullptr;
};

enum class SyncDirection { kFlush, kInvalidate };

// One emulated device: settings, memory, host mappings and accounting. Thread-safe; memory and
// mapping tables have their own locks so copies run in parallel without holding any.
class Device {
public:
    explicit Device(int id);

    int id() const { return id_; }

    DeviceSettings settings() const;
    void set_settings(const DeviceSettings& settings);
    template <typename Change>
    void change_settings(Change change) {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        change(settings_);
    }

    // Allocates `size` bytes within the budget; TQ_ERR_NOMEM when it does not fit.
    tq_status_t allocate(uint64_t size, int heap_mask, uint64_t* address);
    // Frees the allocation that starts at `address`; false when there is none.
    bool free(uint64_t address);
    // The allocation holding [address, address + size), with the host pointer of `address`.
    bool find(uint64_t address, uint64_t size, DeviceRange* range) const;

    // Maps the checked range; returns the shadow's host pointer or null when out of host memory.
    char* map(const DeviceRange& range, uint64_t address, uint64_t size);
    // Drops the mapping at `host` of exactly `size` bytes; false when there is none.
    bool unmap(const void* host, uint64_t size);
    // Copies between the device and every mapping that overlaps the range; false when none does.
    bool sync(uint64_t address, uint64_t size, SyncDirection direction);

    void account_launch(uint64_t elapsed_ns);
    void account_copy(bool to_device, uint64_t elapsed_ns);
    // Busy percentage of the last second.
    int utilisation();
    void reset_launch_counters();
    // Host blocks kept from freed memory for reuse; they are not live memory.
    size_t kept_bytes() const { return blocks_->kept_bytes(); }
    void drop_kept_blocks() { blocks_->trim(0); }

    std::atomic<long long> contexts{0};
    std::atomic<long long> allocations{0};
    std::atomic<long long> bytes{0};
    std::atomic<long long> mappings{0};
    std::atomic<long long> launches{0};
    std::atomic<long long> compiled_models{0};
    std::atomic<long long> compiled_streams{0};
    std::atomic<unsigned long long> tpu_ns{0};
    std::atomic<unsigned long long> copies_in{0};
    std::atomic<unsigned long long> copies_in_ns{0};
    std::atomic<unsigned long long> copies_out{0};
    std::atomic<unsigned long long> copies_out_ns{0};

private:
    // Host memory for a new allocation or mapping of `size` bytes; `fill` sets it to kFillByte.
    BlockCache::Block new_block(uint64_t size, bool fill);

    const int id_;

    mutable std::mutex settings_mutex_;
    DeviceSettings settings_;

    mutable std::shared_mutex memory_mutex_;
    std::map<uint64_t, std::shared_ptr<Allocation>> allocations_;  // by start address
    // Offsets are never reused, so a stale address never reaches a newer allocation.
    uint64_t next_offset_;
    // Freed blocks come back here for reuse; freed addresses never do.
    const std::shared_ptr<BlockCache> blocks_;

    std::mutex mapping_mutex_;
    std::map<const void*, std::shared_ptr<Mapping>> mappings_by_host_;

    std::mutex busy_mutex_;
    std::deque<std::pair<uint64_t, uint64_t>> busy_;  // launch intervals [start, end) in ns
};

// Monotonic nanoseconds.
uint64_t now_ns();

}  // namespace tqemu
