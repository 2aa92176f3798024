#pragma once

#include <cctype>
#include <cstring>

namespace kova::bind {

// True when `running` begins with `compiled` and no further digit follows
// ("3.11.4" matches "3.11"; "3.110" and "3.12.1" do not).
inline bool python_version_matches(const char* compiled, const char* running) {
    const std::size_t n = std::strlen(compiled);
    return std::strncmp(running, compiled, n) == 0 && !std::isdigit(static_cast<unsigned char>(running[n]));
}

}  // namespace kova::bind
