#pragma once
// A runtime instance: the networks loaded onto one device context.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "network.h"

namespace tqrt {

class Runtime {
public:
    explicit Runtime(tq_handle_t handle) : handle_(handle) {}

    tq_handle_t handle() const { return handle_; }
    // Adds every network of a tqmodel block, or none: throws FormatError on a bad block or a name
    // that is already loaded.
    void load(const uint8_t* data, size_t size);
    // Names in load order.
    std::vector<std::string> names() const;
    size_t size() const;
    // The named network, or null. Networks live as long as the instance.
    std::shared_ptr<const Network> find(const char* name) const;

private:
    const tq_handle_t handle_;
    mutable std::shared_mutex mutex_;  // loads exclusive, lookups from launching threads shared
    std::vector<std::shared_ptr<const Network>> networks_;
};

}  // namespace tqrt
