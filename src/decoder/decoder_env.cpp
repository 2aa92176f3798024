// The decoder's option environment: KOVA_DECODER_<option> variables.
#include <cerrno>
#include <cstdlib>

#include "cvwrapper/decoder.h"
#include "internal/environment.h"

namespace kova {

namespace {

const std::string kPrefix = "KOVA_DECODER_";

}  // namespace

// Writes KOVA_DECODER_<key>, the name the decoder reads when it opens.
int set_decoder_env(std::string key, std::string value) { return detail::write_env(kPrefix + key, value); }

bool get_decoder_env_int(std::string key, int& out) {
    std::string text;
    if (!detail::read_env(kPrefix + key, text)) return false;
    // strtol stops at the first non-digit: "500ms" gives 500 and text without digits gives 0, yet
    // both return true.
    out = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

bool get_decoder_env_string(std::string key, std::string& out) { return detail::read_env(kPrefix + key, out); }

}  // namespace kova
