#pragma once

#include <string>

namespace kova {

// The URL with its user information (user:password@) replaced by "***@", for logs and messages.
std::string redact_url(const std::string& url);

}  // namespace kova
