#pragma once

#include <cstdint>
#include <string>

namespace tqemu {

// The configurable identity and environment of one emulated device.
struct DeviceSettings {
    unsigned int chip_id = 0;
    std::string board_name;
    std::string serial;
    int host_mode = 0;  // 0 PCIe, 1 SoC
    uint64_t memory_bytes = 0;
    unsigned int board_temp = 0;
    unsigned int chip_temp = 0;
    bool fill_new_memory = false;  // new memory and mappings start as kFillByte instead of zeros
};

// The byte that new memory holds while the fill switch is on.
constexpr unsigned char kFillByte = 0xCD;

struct Generation {
    const char* name;
    unsigned int chip_id;
    const char* board_name;
};

// The preset of a generation name, null for an unknown name.
const Generation* find_generation(const char* name);

// Start-up settings: built-in defaults overlaid by the TQEMU_* environment variables.
struct StartupSettings {
    int device_count = 1;
    DeviceSettings device;  // applied to every device (serial numbers are per device)
};
StartupSettings read_startup_settings();

// The default serial number of device devid.
std::string default_serial(int devid);

}  // namespace tqemu
