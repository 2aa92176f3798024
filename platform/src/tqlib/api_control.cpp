// Control API of the emulator (tq/emu.h) and the internal API of the sibling libraries (tq/emu_internal.h).

#include <algorithm>
#include <cstring>
#include <string>

#include "checked.h"
#include "tq/emu.h"
#include "tq/emu_internal.h"

using namespace tqemu;

namespace {

// Looks the device up and applies the settings change, returning -1 without calling `change` when
// the id names no device.
template <typename Change>
int change_device(int devid, Change change) {
    Device* dev = Emulator::instance().device(devid);
    if (dev == nullptr) return -1;
    dev->change_settings(change);
    return 0;
}

// Adds to the totals instead of storing them, so one buffer can sum several devices; the caller
// must zero it first. TPU time is converted from ns to whole microseconds, truncating, so 1999 ns
// adds 1.
void add_counters(const Device& dev, tqemu_counters_t* out) {
    out->open_contexts += dev.contexts.load();
    out->live_allocations += dev.allocations.load();
    out->live_bytes += dev.bytes.load();
    out->live_mappings += dev.mappings.load();
    out->launches += dev.launches.load();
    out->tpu_time_us += static_cast<long long>(dev.tpu_ns.load() / 1000);
    out->kept_bytes += static_cast<long long>(dev.kept_bytes());
    out->compiled_models += dev.compiled_models.load();
    out->compiled_streams += dev.compiled_streams.load();
}

}  // namespace

extern "C" {

void tqemu_reset(void) { Emulator::instance().reset(); }

int tqemu_device_count(void) { return Emulator::instance().device_count(); }

int tqemu_set_device_count(int count) { return Emulator::instance().set_device_count(count) ? 0 : -1; }

// A generation sets both the chip id and the board name together; an unknown generation name
// changes nothing and returns -1.
int tqemu_set_generation(int devid, const char* generation) {
    const Generation* g = find_generation(generation);
    if (g == nullptr) return -1;
    return change_device(devid, [g](DeviceSettings& s) {
        s.chip_id = g->chip_id;
        s.board_name = g->board_name;
    });
}

int tqemu_set_chip_id(int devid, unsigned int chip_id) {
    return change_device(devid, [chip_id](DeviceSettings& s) { s.chip_id = chip_id; });
}

int tqemu_set_board_name(int devid, const char* board_name) {
    if (board_name == nullptr) return -1;
    // Keeps at most 39 characters, which with the terminator fits the 40 bytes tq_get_board_name
    // copies out.
    std::string name(board_name, strnlen(board_name, 39));
    return change_device(devid, [&name](DeviceSettings& s) { s.board_name = name; });
}

int tqemu_set_serial(int devid, const char* serial) {
    if (serial == nullptr) return -1;
    // Keeps at most 17 characters, matching the 18-byte buffer tq_get_sn fills.
    std::string text(serial, strnlen(serial, 17));
    return change_device(devid, [&text](DeviceSettings& s) { s.serial = text; });
}

int tqemu_set_host_mode(int devid, int mode) {
    if (mode != TQEMU_HOST_PCIE && mode != TQEMU_HOST_SOC) return -1;
    return change_device(devid, [mode](DeviceSettings& s) { s.host_mode = mode; });
}

int tqemu_set_memory_size(int devid, unsigned long long bytes) {
    // Accepts sizes up to and including 1 << 46 bytes (64 TiB); anything larger is refused before
    // the device is touched.
    if (bytes > (1ULL << 46)) return -1;
    return change_device(devid, [bytes](DeviceSettings& s) { s.memory_bytes = bytes; });
}

int tqemu_set_temperatures(int devid, unsigned int board_temp, unsigned int chip_temp) {
    return change_device(devid, [=](DeviceSettings& s) {
        s.board_temp = board_temp;
        s.chip_temp = chip_temp;
    });
}

int tqemu_get_counters(int devid, tqemu_counters_t* counters) {
    if (counters == nullptr) return -1;
    // The counters are zeroed here because add_counters accumulates into them.
    std::memset(counters, 0, sizeof *counters);
    Emulator& emu = Emulator::instance();
    // A devid of -1 sums every device slot up to TQEMU_MAX_DEVICES into one total.
    if (devid == -1) {
        for (int i = 0; i < TQEMU_MAX_DEVICES; ++i) {
            add_counters(*emu.device(i), counters);
        }
        return 0;
    }
    Device* dev = emu.device(devid);
    if (dev == nullptr) return -1;
    add_counters(*dev, counters);
    return 0;
}

int tqemu_fail_next(const char* function, int count) {
    if (function == nullptr || function[0] == '\0' || count < 0) return -1;
    Emulator::instance().arm_failure(function, 0, count);
    return 0;
}

int tqemu_fail_at(const char* function, int n) {
    if (function == nullptr || function[0] == '\0' || n < 0) return -1;
    // For n > 0 this passes n - 1 and 1, so n = 3 passes (2, 1); n = 0 passes (0, 0), the same
    // call tqemu_fail_next makes with a count of 0.
    Emulator::instance().arm_failure(function, n > 0 ? n - 1 : 0, n > 0 ? 1 : 0);
    return 0;
}

int tqemu_count_calls(int on) {
    Emulator::instance().count_calls(on != 0);
    return 0;
}

// Works like snprintf: the copy is cut to size - 1 bytes and always terminated when size > 0, and
// the full length is returned. With a 10-character list and size 4, three characters are kept and
// 10 is returned, so the caller can retry with 11 bytes.
long long tqemu_get_call_counts(char* buffer, unsigned long long size) {
    const std::string list = Emulator::instance().call_counts();
    if (buffer != nullptr && size > 0) {
        const size_t kept = std::min<unsigned long long>(list.size(), size - 1);
        std::memcpy(buffer, list.data(), kept);
        buffer[kept] = '\0';
    }
    return static_cast<long long>(list.size());
}

int tqemu_set_vpp_unsupported(int on) {
    Emulator::instance().set_vpp_unsupported(on != 0);
    return 0;
}

int tqemu_set_fill_new_memory(int on) {
    for (int i = 0; i < TQEMU_MAX_DEVICES; ++i) {
        // The per-device result is ignored, so ids with no device are skipped and the call still
        // succeeds.
        change_device(i, [on](DeviceSettings& s) { s.fill_new_memory = on != 0; });
    }
    return 0;
}

bool tqemu_vpp_unsupported(void) { return Emulator::instance().vpp_unsupported(); }

tq_status_t tqemu_resolve(tq_handle_t handle, unsigned long long device_addr, unsigned long long size,
                          void** host) {
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    if (host == nullptr) return TQ_ERR_PARAM;
    // The address must carry the tag and name the same device as the handle; an address of another
    // device, or a plain pointer, is rejected before any range lookup.
    if (address_device(device_addr) != dev->id()) return TQ_ERR_DEVICE;
    DeviceRange range;
    if (!dev->find(device_addr, size, &range)) return TQ_ERR_RANGE;
    *host = range.host;
    return TQ_SUCCESS;
}

tq_status_t tqemu_resolve_mem(tq_handle_t handle, tq_mem_desc_t mem, void** host) {
    if (host == nullptr) return TQ_ERR_PARAM;
    // System memory is already a host pointer and is returned as it is, with no range check and
    // the size unused.
    if (mem.flags.mem_type == TQ_MEM_TYPE_SYSTEM) {
        if (checked_device(handle) == nullptr) return TQ_ERR_DEVICE;
        if (mem.u.system.system_addr == nullptr) return TQ_ERR_PARAM;
        *host = mem.u.system.system_addr;
        return TQ_SUCCESS;
    }
    if (mem.flags.mem_type != TQ_MEM_TYPE_DEVICE) return TQ_ERR_PARAM;
    // Device memory is resolved over the descriptor's whole size, so a descriptor larger than its
    // allocation fails with TQ_ERR_RANGE.
    return tqemu_resolve(handle, mem.u.device.device_addr, mem.size, host);
}

tq_status_t tqemu_account_launch(tq_handle_t handle, unsigned long long elapsed_ns) {
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    dev->account_launch(elapsed_ns);
    return TQ_SUCCESS;
}

tq_status_t tqemu_account_compiles(tq_handle_t handle, unsigned long long models, unsigned long long streams) {
    Device* dev = checked_device(handle);
    if (dev == nullptr) return TQ_ERR_DEVICE;
    // The unsigned counts are converted to the device's signed counters.
    dev->compiled_models += static_cast<long long>(models);
    dev->compiled_streams += static_cast<long long>(streams);
    return TQ_SUCCESS;
}

bool tqemu_should_fail(const char* function) { return Emulator::instance().should_fail(function); }

}  // extern "C"
