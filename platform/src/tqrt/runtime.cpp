/*
 * Holds the networks of one runtime instance behind a shared mutex. load parses a tqmodel block
 * before locking, then takes the lock exclusively to check names and append. names, size and find
 * take it shared, so lookups from launching threads can run together. Networks are held as
 * shared_ptr, so a network returned by find stays valid after the lock is released.
 */
#include "runtime.h"

#include <cstring>
#include <mutex>

#include "model_reader.h"
#include "tq/emu_internal.h"

namespace tqrt {

void Runtime::load(const uint8_t* data, size_t size) {
    // Parsing runs before the lock is taken, so a slow or failing parse never blocks lookups.
    const Tqmodel model = read_tqmodel(data, size);
    tqemu_account_compiles(handle_, model.compiled_models, model.compiled_streams);
    const auto& loaded = model.networks;
    std::unique_lock lock(mutex_);
    // Every name of the block is checked before anything is inserted, so a clash leaves networks_
    // unchanged.
    for (const auto& net : loaded)
        for (const auto& have : networks_)
            if (have->decl().name == net->decl().name)
                throw FormatError("network \"" + net->decl().name + "\" is already loaded");
    networks_.insert(networks_.end(), loaded.begin(), loaded.end());
}

std::vector<std::string> Runtime::names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& net : networks_) names.push_back(net->decl().name);
    return names;
}

size_t Runtime::size() const {
    std::shared_lock lock(mutex_);
    return networks_.size();
}

std::shared_ptr<const Network> Runtime::find(const char* name) const {
    std::shared_lock lock(mutex_);
    for (const auto& net : networks_)
        if (net->decl().name == name) return net;
    return nullptr;
}

}  // namespace tqrt
