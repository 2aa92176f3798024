#pragma once

#include <string>

namespace kova::detail {

// A refusal's documented text followed by why, when the reason is known ("invalid tqmodel: network \"x\": ...").
inline std::string with_reason(const std::string& text, const std::string& reason) {
    return reason.empty() ? text : text + ": " + reason;
}

}  // namespace kova::detail
