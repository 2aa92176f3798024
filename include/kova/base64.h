#pragma once

#include <cstdint>
#include <string>

#include "kova/export.h"
#include "kova/handle.h"

namespace kova {

// Encodes `len` bytes at `data` into `out` (resized to the padded base64 length) on the device.
// 0 on success, -1 for null input or a coder failure; throws KovaDeviceError / NotSupport.
KOVA_API int base64_enc(Handle& handle, const void* data, uint32_t len, std::string& out);

// Decodes `len` base64 characters at `data` into `out` (at least len / 4 * 3 bytes).
// With `out` null and `length` set, stores that size and returns -1 (size query).
// 0 on success with the decoded length in *length; -1 otherwise. Throws as base64_enc.
KOVA_API int base64_dec(Handle& handle, const void* data, uint32_t len, unsigned char* out, uint32_t* length);

}  // namespace kova
