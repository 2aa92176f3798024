/*
 * Masks a URL's user information so credentials stay out of logs.
 */
#include "internal/url_redaction.h"

namespace kova {

std::string redact_url(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto authority = scheme + 3;
    const auto end = url.find_first_of("/?#", authority);
    const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + "***@" + url.substr(at + 1);
}

}  // namespace kova
