/*
 * Encodes and decodes base64 in system memory through the device's vision library. Each call first
 * refuses devices that cannot do it, sizes the output from the input length, and wraps both
 * buffers as system-memory descriptors. The input length goes in the first of two lengths, and the
 * decoder reports the decoded length in the second.
 */
#include "kova/base64.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "kova/status.h"
#include "internal/chip_ids.h"
#include "tq/tqcv.h"

namespace kova {

namespace {

// Refuses devices whose vision library cannot code base64 (PCIe cards of the third generation).
void check_base64_support(Handle& handle, const char* function) {
    tq_misc_info_t info{};
    int ret = tq_get_misc_info(handle.data(), &info);
    if (ret != 0) {
        SPDLOG_ERROR("{} err={}, tq_get_misc_info failed", function, ret);
        throw KovaDeviceError("tqlib api fail");
    }
    if (info.pcie_soc_mode == 0 && info.chipid == detail::kChipTQ7350) {
        SPDLOG_INFO("TQ7350 and TR520AH pcie mode not supported");
        throw NotSupport("not supported");
    }
}

}  // namespace

int base64_enc(Handle& handle, const void* data, uint32_t len, std::string& out) {
    if (data == nullptr) return -1;
    check_base64_support(handle, "base64_enc");
    // Computed in 64 bits so a length near 4 GiB does not wrap; 10 bytes give 4 * (12 / 3) = 16
    // characters, padding included.
    const uint64_t encoded = 4 * ((static_cast<uint64_t>(len) + 2) / 3);
    if (encoded > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        SPDLOG_ERROR("base64_enc: input of {} bytes is too large", len);
        return -1;
    }
    out.assign(encoded, '\0');
    tq_mem_desc_t src = tq_mem_from_system(const_cast<void*>(data));
    tq_mem_desc_t dst = tq_mem_from_system(out.data());
    unsigned long long lengths[2] = {len, 0};
    return tqcv_base64_enc(handle.data(), src, dst, lengths) == 0 ? 0 : -1;
}

int base64_dec(Handle& handle, const void* data, uint32_t len, unsigned char* out, uint32_t* length) {
    check_base64_support(handle, "base64_dec");
    // An upper bound: 8 characters give 6 bytes, and padding makes the real result shorter.
    const uint32_t largest = len / 4 * 3;
    // With no output buffer, the call only reports the size to reserve, and still returns -1.
    if (out == nullptr && length != nullptr) {
        *length = largest;
        return -1;
    }
    if (data == nullptr || length == nullptr) return -1;
    *length = largest;
    tq_mem_desc_t src = tq_mem_from_system(const_cast<void*>(data));
    tq_mem_desc_t dst = tq_mem_from_system(out);
    unsigned long long lengths[2] = {len, 0};
    if (tqcv_base64_dec(handle.data(), src, dst, lengths) != 0) return -1;
    *length = static_cast<uint32_t>(lengths[1]);
    return 0;
}

}  // namespace kova
