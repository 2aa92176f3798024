/*
 * Builds the start-up settings of the emulated devices from the TQ7310X preset and fixed defaults,
 * each overridden by its TQEMU_* variable when that variable parses. Parsing takes strict
 * decimals, with an optional K, M or G suffix for memory. A value that fails is reported on stderr
 * and the default stays. The file also looks up generation presets by exact name and formats
 * default serial numbers.
 */
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tq/emu.h"

namespace tqemu {

namespace {

constexpr Generation kGenerations[] = {
    {"TQ7310", 0x7310, "TQ7310-EMU"},
    {"TQ7310X", 0x7330, "TQ7310X-EMU"},
    {"TQ7350", 0x7350b400, "TQ7350-EMU"},
    {"TR520AH", 0x7350b400, "TR520AH-EMU"},
};

void warn(const char* name, const char* value) {
    std::fprintf(stderr, "tqemu: ignoring %s=%s\n", name, value);
}

bool parse_unsigned(const char* text, unsigned long long max, unsigned long long* out) {
    // Requiring a leading digit rejects what strtoull would otherwise accept: leading spaces, a
    // sign ("-1" would wrap to the maximum) and the empty string.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches overflow past unsigned long long, and end catches trailing characters such as
    // "12x".
    if (errno != 0 || *end != '\0' || value > max) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_bytes(const char* text, unsigned long long* out) {
    std::string digits(text);
    unsigned long long unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K': case 'k': unit = 1ULL << 10; break;
            case 'M': case 'm': unit = 1ULL << 20; break;
            case 'G': case 'g': unit = 1ULL << 30; break;
            default: break;
        }
        if (unit != 1) {
            digits.pop_back();
        }
    }
    unsigned long long value = 0;
    // The bound keeps value * unit at or below 2^46 without overflow. For "512M", 512 is checked
    // against 2^26 and yields 536870912. A lone suffix leaves no digits and fails.
    if (!parse_unsigned(digits.c_str(), (1ULL << 46) / unit, &value)) {
        return false;
    }
    *out = value * unit;
    return true;
}

template <typename Apply>
void read_env(const char* name, Apply apply) {
    const char* value = std::getenv(name);
    // An unset variable keeps the default silently; a rejected one is warned about and also keeps
    // the default.
    if (value != nullptr && !apply(value)) {
        warn(name, value);
    }
}

}  // namespace

const Generation* find_generation(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const Generation& g : kGenerations) {
        // Exact, case-sensitive match.
        if (std::strcmp(g.name, name) == 0) {
            return &g;
        }
    }
    return nullptr;
}

std::string default_serial(int devid) {
    char text[18];
    // Five letters and 11 zero-padded digits fit the 18-byte buffer with its NUL; devid 3 gives
    // TQEMU00000000003.
    std::snprintf(text, sizeof text, "TQEMU%011d", devid);
    return text;
}

StartupSettings read_startup_settings() {
    StartupSettings s;
    // The name is in kGenerations, so g is never null here.
    const Generation* g = find_generation("TQ7310X");
    s.device.chip_id = g->chip_id;
    s.device.board_name = g->board_name;
    s.device.host_mode = TQEMU_HOST_PCIE;
    s.device.memory_bytes = 4ULL << 30;
    s.device.board_temp = 38;
    s.device.chip_temp = 45;

    read_env("TQEMU_DEVICES", [&](const char* v) {
        unsigned long long n = 0;
        // Accepts 1 to TQEMU_MAX_DEVICES; 0 is refused.
        if (!parse_unsigned(v, TQEMU_MAX_DEVICES, &n) || n < 1) return false;
        s.device_count = static_cast<int>(n);
        return true;
    });
    read_env("TQEMU_CHIP", [&](const char* v) {
        const Generation* gen = find_generation(v);
        if (gen == nullptr) return false;
        s.device.chip_id = gen->chip_id;
        s.device.board_name = gen->board_name;
        return true;
    });
    read_env("TQEMU_HOST_MODE", [&](const char* v) {
        if (std::strcmp(v, "pcie") == 0) {
            s.device.host_mode = TQEMU_HOST_PCIE;
        } else if (std::strcmp(v, "soc") == 0) {
            s.device.host_mode = TQEMU_HOST_SOC;
        } else {
            return false;
        }
        return true;
    });
    read_env("TQEMU_MEMORY", [&](const char* v) {
        unsigned long long bytes = 0;
        if (!parse_bytes(v, &bytes)) return false;
        s.device.memory_bytes = bytes;
        return true;
    });
    read_env("TQEMU_BOARD_TEMP", [&](const char* v) {
        unsigned long long t = 0;
        if (!parse_unsigned(v, 200, &t)) return false;
        s.device.board_temp = static_cast<unsigned>(t);
        return true;
    });
    read_env("TQEMU_CHIP_TEMP", [&](const char* v) {
        unsigned long long t = 0;
        if (!parse_unsigned(v, 200, &t)) return false;
        s.device.chip_temp = static_cast<unsigned>(t);
        return true;
    });
    read_env("TQEMU_FILL_NEW_MEMORY", [&](const char* v) {
        unsigned long long on = 0;
        // Only 0 and 1 are accepted.
        if (!parse_unsigned(v, 1, &on)) return false;
        s.device.fill_new_memory = on != 0;
        return true;
    });
    return s;
}

}  // namespace tqemu
