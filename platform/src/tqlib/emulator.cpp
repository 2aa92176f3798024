#include "emulator.h"

namespace tqemu {

Emulator& Emulator::instance() {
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
}

bool Emulator::set_device_count(int count) {
    if (count < 1 || count > TQEMU_MAX_DEVICES) {
        return false;
    }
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

void Emulator::arm_failure(const std::string& function, int count) {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    int& slot = failures_[function];
    armed_ += count - slot;
    slot = count;
    if (count == 0) {
        failures_.erase(function);
    }
}

bool Emulator::should_fail(const char* function) {
    if (armed_.load(std::memory_order_relaxed) == 0 || function == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(failures_mutex_);
    auto it = failures_.find(function);
    if (it == failures_.end()) {
        return false;
    }
    --armed_;
    if (--it->second == 0) {
        failures_.erase(it);
    }
    return true;
}

}  // namespace tqemu
