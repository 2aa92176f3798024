#pragma once

#include <array>
#include <atomic>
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

    void arm_failure(const std::string& function, int count);
    bool should_fail(const char* function);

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
    std::atomic<int> armed_{0};  // total failures armed, a fast path for the common case of none
    std::mutex failures_mutex_;
    std::unordered_map<std::string, int> failures_;
};

}  // namespace tqemu
