/*
 * Emulates one device's memory, host mappings and launch timing. allocate reserves bytes against
 * the budget with a compare-and-swap on `bytes`, takes a never-reused address span under
 * memory_mutex_, then gets a host block from the BlockCache without the lock and only then
 * publishes the allocation. find resolves an address to its allocation. map gives a separate
 * shadow block that sync copies to or from the allocation's store. Allocations are shared_ptrs
 * held by the table, by DeviceRange and by Mapping, so free only drops the table entry and the
 * block returns to the cache when the last holder lets go.
 */
#include "device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "address.h"

namespace tqemu {

namespace {
constexpr uint64_t kUtilisationWindowNs = 1000000000ULL;
// At most this much freed memory per device is kept for reuse.
constexpr size_t kKeptLimit = 256u << 20;

// Example: round_up(5000, 4096) is 8192, and round_up(4096, 4096) stays 4096.
uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
}  // namespace

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// blocks_ must be owned by a shared_ptr, because BlockCache::obtain calls shared_from_this.
Device::Device(int id) : id_(id), next_offset_(kFirstOffset), blocks_(std::make_shared<BlockCache>(kKeptLimit)) {}

DeviceSettings Device::settings() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
}

void Device::set_settings(const DeviceSettings& settings) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_ = settings;
}

// A fresh block reads as zeros, but a block reused from the cache still holds what its last user
// wrote. Only `fill` sets it, and only the first `size` bytes, not the rounded size class.
BlockCache::Block Device::new_block(uint64_t size, bool fill) {
    BlockCache::Block block = blocks_->obtain(size);
    if (block.ok() && fill) {
        std::memset(block.data(), kFillByte, size);
    }
    return block;
}

tq_status_t Device::allocate(uint64_t size, int heap_mask, uint64_t* address) {
    const DeviceSettings current = settings();
    const uint64_t budget = current.memory_bytes;
    // Reserve the bytes first so that concurrent allocations never exceed the budget together.
    long long used = bytes.load();
    // On failure compare_exchange_weak reloads `used`, so the budget test is repeated against the
    // latest total. Example: budget 100, used 60, size 50: 110 > 100 gives TQ_ERR_NOMEM with
    // nothing reserved.
    do {
        if (static_cast<uint64_t>(used) + size > budget) {
            return TQ_ERR_NOMEM;
        }
    } while (!bytes.compare_exchange_weak(used, used + static_cast<long long>(size)));

    std::unique_lock<std::shared_mutex> lock(memory_mutex_);
    // A guard page after every allocation keeps ranges that run past its end from reaching the next.
    const uint64_t span = round_up(std::max<uint64_t>(size, 1), kPage) + kPage;
    if (next_offset_ + span > kOffsetMask) {
        // The lock is released before undoing the reservation, so the atomic update is not done
        // under the table lock.
        lock.unlock();
        bytes -= static_cast<long long>(size);
        return TQ_ERR_NOMEM;
    }
    const uint64_t addr = make_address(id_, next_offset_);
    next_offset_ += span;
    // The host allocation and fill run unlocked, so they do not stall find, which copies need.
    lock.unlock();

    BlockCache::Block store = new_block(size, current.fill_new_memory);
    if (!store.ok()) {
        bytes -= static_cast<long long>(size);
        return TQ_ERR_NOMEM;
    }
    // What is live and what is kept for reuse stay within the budget together.
    const long long live = bytes.load();
    // Example: budget 1000, live 900 leaves room for 100 kept bytes. live equal to the budget
    // trims the cache to zero.
    blocks_->trim(static_cast<uint64_t>(live) < budget ? budget - static_cast<uint64_t>(live) : 0);
    auto allocation = std::make_shared<Allocation>(addr, size, heap_mask, std::move(store));
    // The allocation is published only once its store is ready, so find never sees one without
    // memory.
    lock.lock();
    allocations_.emplace(addr, std::move(allocation));
    lock.unlock();
    ++allocations;
    *address = addr;
    return TQ_SUCCESS;
}

// Only an exact start address matches. Any DeviceRange or Mapping still holding the allocation
// keeps its store usable after this returns.
bool Device::free(uint64_t address) {
    std::shared_ptr<Allocation> victim;
    {
        std::unique_lock<std::shared_mutex> lock(memory_mutex_);
        auto it = allocations_.find(address);
        if (it == allocations_.end()) {
            return false;
        }
        victim = std::move(it->second);
        allocations_.erase(it);
    }
    --allocations;
    bytes -= static_cast<long long>(victim->size);
    return true;  // the backing store goes with the last user (a copy in flight or a mapping)
}

bool Device::find(uint64_t address, uint64_t size, DeviceRange* range) const {
    if (address_device(address) != id_) {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(memory_mutex_);
    // upper_bound finds the first allocation starting after `address`, and stepping back gives the
    // last one starting at or before it. Example: allocations at 0x1000 (size 0x100) and 0x3000;
    // address 0x1080 with size 0x80 passes, and size 0x81 fails.
    auto it = allocations_.upper_bound(address);
    if (it == allocations_.begin()) {
        return false;
    }
    --it;
    const Allocation& a = *it->second;
    const uint64_t offset = address - a.address;
    // Written as a subtraction so that offset + size cannot overflow. Addresses in a guard page
    // fail here.
    if (offset > a.size || size > a.size - offset) {
        return false;
    }
    range->allocation = it->second;
    range->host = a.store.data() + offset;
    return true;
}

char* Device::map(const DeviceRange& range, uint64_t address, uint64_t size) {
    // The shadow is not copied from the device. Its contents stay as new_block left them until an
    // invalidate sync.
    BlockCache::Block shadow = new_block(size, settings().fill_new_memory);
    if (!shadow.ok()) {
        return nullptr;
    }
    auto mapping = std::make_shared<Mapping>(address, size, range.allocation, std::move(shadow));
    char* host = mapping->shadow.data();
    {
        std::lock_guard<std::mutex> lock(mapping_mutex_);
        mappings_by_host_.emplace(host, std::move(mapping));
    }
    ++mappings;
    return host;
}

bool Device::unmap(const void* host, uint64_t size) {
    std::shared_ptr<Mapping> victim;
    {
        std::lock_guard<std::mutex> lock(mapping_mutex_);
        auto it = mappings_by_host_.find(host);
        // Both the pointer and the size must match the mapping.
        if (it == mappings_by_host_.end() || it->second->size != size) {
            return false;
        }
        victim = std::move(it->second);
        mappings_by_host_.erase(it);
    }
    --mappings;
    return true;
}

bool Device::sync(uint64_t address, uint64_t size, SyncDirection direction) {
    std::vector<std::shared_ptr<Mapping>> overlapping;
    {
        std::lock_guard<std::mutex> lock(mapping_mutex_);
        // Every mapping is scanned. The shared_ptrs are copied so the memcpys run unlocked while
        // an unmap cannot free a shadow mid-copy.
        for (const auto& entry : mappings_by_host_) {
            const Mapping& m = *entry.second;
            if (m.address < address + size && address < m.address + m.size) {
                overlapping.push_back(entry.second);
            }
        }
    }
    if (overlapping.empty()) {
        return false;
    }
    for (const auto& m : overlapping) {
        const uint64_t begin = std::max(address, m->address);
        // Example: mapping [100, 200) and sync of [150, 300) copy 50 bytes, at shadow offset 50
        // and device offset 150 minus the allocation's address.
        const uint64_t end = std::min(address + size, m->address + m->size);
        char* device = m->allocation->store.data() + (begin - m->allocation->address);
        char* shadow = m->shadow.data() + (begin - m->address);
        if (direction == SyncDirection::kFlush) {
            std::memcpy(device, shadow, end - begin);
        } else {
            std::memcpy(shadow, device, end - begin);
        }
    }
    return true;
}

void Device::account_launch(uint64_t elapsed_ns) {
    ++launches;
    tpu_ns += elapsed_ns;
    const uint64_t end = now_ns();
    // The launch is taken to have ended now. start is clamped at 0 so it cannot wrap.
    const uint64_t start = end > elapsed_ns ? end - elapsed_ns : 0;
    std::lock_guard<std::mutex> lock(busy_mutex_);
    busy_.emplace_back(start, end);
}

void Device::account_copy(bool to_device, uint64_t elapsed_ns) {
    if (to_device) {
        ++copies_in;
        copies_in_ns += elapsed_ns;
    } else {
        ++copies_out;
        copies_out_ns += elapsed_ns;
    }
}

int Device::utilisation() {
    const uint64_t now = now_ns();
    const uint64_t window_start = now > kUtilisationWindowNs ? now - kUtilisationWindowNs : 0;
    std::lock_guard<std::mutex> lock(busy_mutex_);
    // Intervals that ended before the window are dropped for good, which keeps the deque short.
    while (!busy_.empty() && busy_.front().second <= window_start) {
        busy_.pop_front();
    }
    // Intervals of launches from several threads may overlap; count every busy instant once.
    uint64_t busy = 0;
    uint64_t covered_until = window_start;
    std::vector<std::pair<uint64_t, uint64_t>> sorted(busy_.begin(), busy_.end());
    std::sort(sorted.begin(), sorted.end());
    // Sorted by start, covered_until skips parts already counted. Example: [0,10) and [5,20) count
    // 10 + 10 = 20, not 25.
    for (const auto& [start, end] : sorted) {
        const uint64_t s = std::max(start, covered_until);
        if (end > s) {
            busy += end - s;
            covered_until = end;
        }
    }
    const uint64_t window = now - window_start;
    if (window == 0) {
        return 0;
    }
    // Adding window / 2 rounds to nearest. Example: 0.5 s busy in a 1 s window gives (5e8·100 +
    // 5e8) / 1e9 = 50.
    return static_cast<int>(std::min<uint64_t>(100, (busy * 100 + window / 2) / window));
}

// contexts, allocations, bytes and mappings are left alone, since they count live objects.
void Device::reset_launch_counters() {
    launches = 0;
    compiled_models = 0;
    compiled_streams = 0;
    tpu_ns = 0;
    copies_in = 0;
    copies_in_ns = 0;
    copies_out = 0;
    copies_out_ns = 0;
    std::lock_guard<std::mutex> lock(busy_mutex_);
    busy_.clear();
}

}  // namespace tqemu
