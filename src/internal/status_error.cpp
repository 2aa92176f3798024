/*
 * Turns a status code into a thrown exception. throw_status_error adds the code to the message,
 * and throw_status_class picks the exception class from kova_status_to_exception_type's category,
 * with KovaUnknownError for any category it doesn't list.
 */
#include "internal/status_error.h"

#include <fmt/format.h>

#include "kova/status.h"

namespace kova::detail {

void throw_status_class(int code, const std::string& text) {
    switch (kova_status_to_exception_type(code)) {
        case 1: throw KovaDeviceError(text);
        case 2: throw KovaTensorError(text);
        case 3: throw KovaEngineError(text);
        case 4: throw KovaTQImageError(text);
        case 5: throw KovaDecoderError(text);
        case 6: throw KovaEncoderError(text);
        case 7: throw KovaRuntimeError(text);
        default: throw KovaUnknownError(text);
    }
}

void throw_status_error(int code, const std::string& message) {
    // E.g. message "open failed" with code 5 throws "open failed (status 5)".
    throw_status_class(code, fmt::format("{} (status {})", message, code));
}

}  // namespace kova::detail
