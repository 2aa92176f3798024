/*
 * Copies the name and replaces each '/', '\\' and NUL byte with '_'; every other character passes
 * through.
 */
#include "internal/safe_name.h"

namespace kova::detail {

std::string safe_file_component(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return safe;
}

}  // namespace kova::detail
