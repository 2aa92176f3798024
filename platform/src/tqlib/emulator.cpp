/*
 * Holds the process-wide devices, the open contexts and the failure injection. All
 * TQEMU_MAX_DEVICES devices exist for the whole process, and device_count only limits which ones
 * open accepts. A context is a heap object whose pointer is the handle. Every lookup first finds
 * it in contexts_ before trusting its devid. arm_failure stores a skip and count per function
 * name, and should_fail spends them. armed_ and counting_ let should_fail return without the lock
 * when nothing is armed or counted.
 */
#include "emulator.h"

namespace tqemu {

Emulator& Emulator::instance() {
    // A function-local static is initialised once, and thread-safely, on first use.
    static Emulator emulator;
    return emulator;
}

Emulator::Emulator() {
    for (int i = 0; i < TQEMU_MAX_DEVICES; ++i) {
        devices_[i] = std::make_unique<Device>(i);
    }
    reset();
}

void Emulator::reset() {
    const StartupSettings startup = read_startup_settings();
    device_count_ = startup.device_count;
    for (int i = 0; i < TQEMU_MAX_DEVICES; ++i) {
        // Every device, visible or not, gets the startup settings and a serial of its own.
        DeviceSettings s = startup.device;
        s.serial = default_serial(i);
        devices_[i]->set_settings(s);
        devices_[i]->reset_launch_counters();
        devices_[i]->drop_kept_blocks();
    }
    vpp_unsupported_ = false;
    std::lock_guard<std::mutex> lock(failures_mutex_);
    failures_.clear();
    armed_ = 0;
    counting_ = false;
    calls_.clear();
}

bool Emulator::set_device_count(int count) {
    if (count < 1 || count > TQEMU_MAX_DEVICES) {
        return false;
    }
    // Contexts already open on devices beyond the new count stay live, because device_of does not
    // check visibility.
    device_count_ = count;
    return true;
}

Device* Emulator::device(int devid) {
    if (devid < 0 || devid >= TQEMU_MAX_DEVICES) {
        return nullptr;
    }
    return devices_[devid].get();
}

Device* Emulator::visible_device(int devid) {
    return devid < device_count() ? device(devid) : nullptr;
}

tq_context* Emulator::open(int devid) {
    Device* dev = visible_device(devid);
    if (dev == nullptr) {
        return nullptr;
    }
    // devid is used later as an index without bounds checks. open accepts only visible ids, so it
    // is in range.
    auto* context = new tq_context{devid};
    {
        std::unique_lock<std::shared_mutex> lock(contexts_mutex_);
        contexts_.insert(context);
    }
    ++dev->contexts;
    return context;
}

bool Emulator::close(tq_context* context) {
    {
        std::unique_lock<std::shared_mutex> lock(contexts_mutex_);
        if (contexts_.erase(context) == 0) {
            return false;
        }
    }
    // The pointer leaves the set before it is deleted, so a second close of it returns false
    // instead of touching freed memory.
    --devices_[context->devid]->contexts;
    delete context;
    return true;
}

Device* Emulator::device_of(const tq_context* context) {
    if (context == nullptr) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(contexts_mutex_);
    if (contexts_.count(context) == 0) {
        return nullptr;
    }
    return devices_[context->devid].get();
}

void Emulator::arm_failure(const std::string& function, int skip, int count) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    auto it = failures_.find(function);
    if (count == 0) {
        if (it != failures_.end()) {
            failures_.erase(it);
            --armed_;
        }
        return;
    }
    // armed_ counts distinct armed functions. Re-arming replaces skip and count without changing
    // it. Example: skip 2, count 1 lets two calls pass, fails the third, then disarms.
    if (it == failures_.end()) {
        failures_.emplace(function, ArmedFailure{skip, count});
        ++armed_;
    } else {
        it->second = ArmedFailure{skip, count};
    }
}

bool Emulator::should_fail(const char* function) {
    // Relaxed loads suffice for the shortcut. Counting is re-read under the lock before anything
    // is recorded.
    if (function == nullptr ||
        (armed_.load(std::memory_order_relaxed) == 0 && !counting_.load(std::memory_order_relaxed))) {
        return false;
    }
    std::lock_guard<std::mutex> lock(failures_mutex_);
    if (counting_.load(std::memory_order_relaxed)) {
        ++calls_[function];
    }
    auto it = failures_.find(function);
    if (it == failures_.end()) {
        return false;
    }
    ArmedFailure& armed = it->second;
    if (armed.skip > 0) {
        --armed.skip;
        return false;
    }
    // A spent entry is removed so armed_ can fall back to 0 and restore the shortcut.
    if (--armed.count == 0) {
        failures_.erase(it);
        --armed_;
    }
    return true;
}

void Emulator::count_calls(bool on) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    if (on) {
        calls_.clear();
    }
    counting_ = on;
}

std::string Emulator::call_counts() {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    std::string list;
    for (const auto& [function, calls] : calls_) {
        list += function + ' ' + std::to_string(calls) + '\n';
    }
    return list;
}

}  // namespace tqemu
