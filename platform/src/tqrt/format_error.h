#pragma once

#include <stdexcept>
#include <string>

namespace tqrt {

// A tqmodel block the runtime refuses; the text names the first problem found.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs `read`; a FormatError it throws comes out with `where` (the network, stage or tensor being read)
// ahead of its reason, so that the refusal says which part of the file is at fault.
template <typename Read>
auto read_within(const std::string& where, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const FormatError& e) {
        throw FormatError(where + ": " + e.what());
    }
}

}  // namespace tqrt
