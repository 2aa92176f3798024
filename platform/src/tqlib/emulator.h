#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "device.h"
#include "settings.h"
#include "tq/emu.h"
#include "tq/tqlib.h"

// A raw device handle: one opened context on a device.
struct tq_context {
    int devid;
};

namespace tqemu {

// The process-wide emulated platform: devices, open contexts and failure injection.
class Emulator {
public:
    static Emulator& instance();

    int device_count() const { return device_count_.load(); }
    bool set_device_count(int count);
    // Device devid when it is below the maximum (visible or not), else null.
    Device* device(int devid);
    // Device devid when it is visible, else null.
    Device* visible_device(int devid);

    tq_context* open(int devid);
    // Closes a live context; false for an unknown one.
    bool close(tq_context* context);
    // The device of a live context, null for a null or unknown handle.
    Device* device_of(const tq_context* context);

    // The next `skip` calls of `function` pass, then `count` calls fail; count 0 disarms it.
    void arm_failure(const std::string& function, int skip, int count);
    // Counts the call while counting is on and tells whether an armed failure takes it.
    bool should_fail(const char* function);

    // Counting starts from zero when switched on; switched off, the counts stay readable.
    void count_calls(bool on);
    // "function count\n" per function called while counting, in name order.
    std::string call_counts();

    void reset();

    // Test switch: the image unit refuses every conversion.
    void set_vpp_unsupported(bool on) { vpp_unsupported_ = on; }
    bool vpp_unsupported() const { return vpp_unsupported_.load(); }

private:
    Emulator();

    std::array<std::unique_ptr<Device>, TQEMU_MAX_DEVICES> devices_;
    std::atomic<int> device_count_{1};

    std::shared_mutex contexts_mutex_;
    std::unordered_set<const tq_context*> contexts_;

    std::atomic<bool> vpp_unsupported_{false};
    struct ArmedFailure {
        int skip;   // calls that still pass before the failures
        int count;  // failures still to give
    };
    // Functions armed and the counting switch: lock-free fast path for the common case of neither.
    std::atomic<int> armed_{0};
    std::atomic<bool> counting_{false};
    std::mutex failures_mutex_;  // guards failures_ and calls_
    std::unordered_map<std::string, ArmedFailure> failures_;
    std::map<std::string, long long> calls_;
};

}  // namespace tqemu
