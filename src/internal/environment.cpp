/*
 * Serialises every read, write and listing of the process environment through one function-local
 * mutex, because getenv, setenv and walking environ must not overlap a concurrent setenv. Values
 * are copied out while the lock is held.
 */
#include "internal/environment.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace kova::detail {

namespace {

std::mutex& environment_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool read_env(const std::string& name, std::string& value) {
    std::lock_guard<std::mutex> lock(environment_mutex());
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return false;
    value = text;
    return true;
}

int write_env(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(environment_mutex());
    return setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> env_entries(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(environment_mutex());
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // A prefix comparison: an empty prefix matches every entry.
        if (std::string(*entry).compare(0, prefix.size(), prefix) == 0) entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace kova::detail
