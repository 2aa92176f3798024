// Devices and their queries.

#include <algorithm>
#include <cstring>

#include "checked.h"

using namespace tqemu;

namespace {

// Truncates to capacity - 1 bytes and always terminates; capacity must be at least 1.
void copy_text(const std::string& text, char* out, size_t capacity) {
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

tq_status_t tq_dev_query(int devid) {
    TQEMU_INJECTION_POINT();
    // Succeeds only when the emulator reports the id as a visible device.
    return Emulator::instance().visible_device(devid) != nullptr ? TQ_SUCCESS : TQ_ERR_DEVICE;
}

tq_status_t tq_dev_request(tq_handle_t* handle, int devid) {
    TQEMU_INJECTION_POINT();
    if (handle == nullptr) {
        return TQ_ERR_PARAM;
    }
    // A null context from open means the device could not be opened, and nothing is written to
    // *handle.
    tq_context* context = Emulator::instance().open(devid);
    if (context == nullptr) {
        return TQ_ERR_DEVICE;
    }
    *handle = context;
    return TQ_SUCCESS;
}

void tq_dev_free(tq_handle_t handle) {
    if (handle != nullptr) {
        // A null handle is ignored, so freeing an unset handle is harmless.
        Emulator::instance().close(handle);
    }
}

tq_status_t tq_dev_getcount(int* count) {
    TQEMU_INJECTION_POINT();
    if (count == nullptr) {
        return TQ_ERR_PARAM;
    }
    *count = Emulator::instance().device_count();
    return TQ_SUCCESS;
}

int tq_get_devid(tq_handle_t handle) {
    Device* dev = checked_device(handle);
    return dev != nullptr ? dev->id() : -1;
}

tq_status_t tq_get_board_name(tq_handle_t handle, char* name) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (name == nullptr) return TQ_ERR_PARAM;
    // The 40-byte limit matches the 39 characters tqemu_set_board_name keeps, so a stored name is
    // never cut here.
    copy_text(dev->settings().board_name, name, 40);
    return TQ_SUCCESS;
}

tq_status_t tq_get_sn(tq_handle_t handle, char* sn) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (sn == nullptr) return TQ_ERR_PARAM;
    // The 18-byte limit matches the 17 characters tqemu_set_serial keeps.
    copy_text(dev->settings().serial, sn, 18);
    return TQ_SUCCESS;
}

tq_status_t tq_get_chipid(tq_handle_t handle, unsigned int* chipid) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (chipid == nullptr) return TQ_ERR_PARAM;
    *chipid = dev->settings().chip_id;
    return TQ_SUCCESS;
}

tq_status_t tq_get_board_temp(tq_handle_t handle, unsigned int* temp) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (temp == nullptr) return TQ_ERR_PARAM;
    *temp = dev->settings().board_temp;
    return TQ_SUCCESS;
}

tq_status_t tq_get_chip_temp(tq_handle_t handle, unsigned int* temp) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (temp == nullptr) return TQ_ERR_PARAM;
    *temp = dev->settings().chip_temp;
    return TQ_SUCCESS;
}

tq_status_t tq_get_stat(tq_handle_t handle, tq_dev_stat_t* stat) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (stat == nullptr) return TQ_ERR_PARAM;
    constexpr unsigned long long kMiB = 1ULL << 20;
    const unsigned long long used = static_cast<unsigned long long>(dev->bytes.load());
    // The total rounds down to whole MiB while the used count below rounds up; for example, 3 MiB
    // plus 1 byte in use reports 4.
    stat->mem_total = static_cast<int>(dev->settings().memory_bytes / kMiB);
    stat->mem_used = static_cast<int>((used + kMiB - 1) / kMiB);  // any use shows as at least 1 MiB
    stat->tpu_util = dev->utilisation();
    return TQ_SUCCESS;
}

tq_status_t tq_get_misc_info(tq_handle_t handle, tq_misc_info_t* info) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (info == nullptr) return TQ_ERR_PARAM;
    // All three fields come from this one settings value, and every other field of info is zeroed.
    const DeviceSettings s = dev->settings();
    std::memset(info, 0, sizeof *info);
    info->pcie_soc_mode = s.host_mode;
    info->ddr0a_size = static_cast<long long>(s.memory_bytes);
    info->chipid = s.chip_id;
    return TQ_SUCCESS;
}

tq_status_t tq_get_profile(tq_handle_t handle, tq_profile_t* profile) {
    TQEMU_INJECTION_POINT();
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (profile == nullptr) return TQ_ERR_PARAM;
    // Times are kept in nanoseconds and reported in whole microseconds, truncated.
    profile->cdma_in_time = dev->copies_in_ns / 1000;
    profile->cdma_in_counter = dev->copies_in;
    profile->cdma_out_time = dev->copies_out_ns / 1000;
    profile->cdma_out_counter = dev->copies_out;
    profile->tpu_process_time = dev->tpu_ns / 1000;
    profile->sent_api_counter = static_cast<unsigned long long>(dev->launches.load());
    // The completed count equals the sent count because launches finish before they return.
    profile->completed_api_counter = profile->sent_api_counter;
    return TQ_SUCCESS;
}

tq_status_t tq_thread_sync(tq_handle_t handle) {
    TQEMU_INJECTION_POINT();
    // Launches run synchronously, so the calling thread's work is complete once the handle is valid.
    return checked_device(handle) != nullptr ? TQ_SUCCESS : TQ_ERR_DEVICE;
}

}  // extern "C"
