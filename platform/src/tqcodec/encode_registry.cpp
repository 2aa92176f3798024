// The registry of opened hardware encoders.

#include <map>
#include <mutex>

#include "encode_state.h"

namespace tqcodec_emu {
namespace {

// Guards every access to the map below.
std::mutex registry_mutex;
std::map<const AVCodecContext*, std::unique_ptr<EncoderState>>& registry() {
    // Built on the first call, so it exists before any encoder registers.
    static std::map<const AVCodecContext*, std::unique_ptr<EncoderState>> opened;
    return opened;
}

}  // namespace

void register_encoder(const AVCodecContext* ctx, std::unique_ptr<EncoderState> state) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Registering a context again replaces its earlier state, which is destroyed.
    registry()[ctx] = std::move(state);
}

EncoderState* find_encoder(const AVCodecContext* ctx) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(ctx);
    // The pointer is used after the lock is released; it stays valid until the context's entry is
    // removed or replaced.
    return it == registry().end() ? nullptr : it->second.get();
}

std::unique_ptr<EncoderState> unregister_encoder(const AVCodecContext* ctx) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(ctx);
    if (it == registry().end()) return nullptr;
    std::unique_ptr<EncoderState> state = std::move(it->second);
    registry().erase(it);
    return state;
}

}  // namespace tqcodec_emu
