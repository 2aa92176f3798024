// Standard padded base64 over memory descriptors.

#include <cstdint>

#include "image_private.h"
#include "tq/emu_internal.h"

namespace {

// A character's index in this string is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int8_t decode_value(unsigned char c) {
    // Built once on first use: every byte maps to -1 except the 64 alphabet characters, so '=' is
    // rejected wherever the decoder does not skip it as padding.
    static const auto table = [] {
        struct { int8_t v[256]; } t{};
        for (int i = 0; i < 256; ++i) t.v[i] = -1;
        for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        return t;
    }();
    return table.v[c];
}

// A descriptor's host memory, sized by the caller's length (system memory carries no size).
tq_status_t resolve(tq_handle_t handle, tq_mem_desc_t mem, unsigned long long needed, void** host) {
    // Only device descriptors carry a size to check; system memory is resolved as given.
    if (mem.flags.mem_type == TQ_MEM_TYPE_DEVICE) {
        if (mem.size < needed) return TQ_ERR_RANGE;
    }
    return tqemu_resolve_mem(handle, mem, host);
}

}  // namespace

extern "C" {

tq_status_t tqcv_base64_enc(tq_handle_t handle, tq_mem_desc_t src, tq_mem_desc_t dst, unsigned long long* lengths) {
    TQCV_INJECTION_POINT();
    if (lengths == nullptr) return TQ_ERR_PARAM;
    // lengths[0] is the input length in bytes; lengths[1] receives the output length.
    const unsigned long long n = lengths[0];
    // Every started group of 3 bytes gives 4 characters: n = 5 gives (5 + 2) / 3 * 4 = 8. No
    // terminator is written.
    const unsigned long long out_len = (n + 2) / 3 * 4;
    void* in_host = nullptr;
    void* out_host = nullptr;
    if (tq_status_t s = resolve(handle, src, n, &in_host); s != TQ_SUCCESS) return s;
    if (tq_status_t s = resolve(handle, dst, out_len, &out_host); s != TQ_SUCCESS) return s;
    const auto* in = static_cast<const unsigned char*>(in_host);
    auto* out = static_cast<char*>(out_host);
    unsigned long long i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form a 24-bit value, read out as four 6-bit indices from the top.
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "="; for n =
    // 5 the loop stops at i = 3 and two is true.
    if (i < n) {
        const bool two = i + 1 < n;
        const uint32_t v = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    lengths[1] = out_len;
    return TQ_SUCCESS;
}

tq_status_t tqcv_base64_dec(tq_handle_t handle, tq_mem_desc_t src, tq_mem_desc_t dst, unsigned long long* lengths) {
    TQCV_INJECTION_POINT();
    if (lengths == nullptr) return TQ_ERR_PARAM;
    const unsigned long long n = lengths[0];
    // Only whole quartets are accepted; n = 0 decodes to nothing.
    if (n % 4 != 0) return TQ_ERR_PARAM;
    // An upper bound: the padding count is subtracted from what is really written.
    const unsigned long long max_out = n / 4 * 3;
    void* in_host = nullptr;
    void* out_host = nullptr;
    if (tq_status_t s = resolve(handle, src, n, &in_host); s != TQ_SUCCESS) return s;
    if (tq_status_t s = resolve(handle, dst, max_out, &out_host); s != TQ_SUCCESS) return s;
    const auto* in = static_cast<const unsigned char*>(in_host);
    auto* out = static_cast<unsigned char*>(out_host);
    unsigned long long written = 0;
    for (unsigned long long i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int pad = 0;
        // Padding counts only in the last quartet and only at its end; "ab=c" has pad 0 and then
        // fails on '='.
        if (last) pad = (in[i + 3] == '=') + (in[i + 3] == '=' && in[i + 2] == '=');
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int8_t d = decode_value(in[i + k]);
            if (d < 0) return TQ_ERR_PARAM;
            // Character k fills bits 18 - 6k up to 23 - 6k of the 24-bit group.
            v |= static_cast<uint32_t>(d) << (18 - 6 * k);
        }
        // Padding bits must be zero in canonical text.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return TQ_ERR_PARAM;
        // Each quartet yields 3 - pad bytes.
        out[written++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[written++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[written++] = static_cast<unsigned char>(v);
    }
    lengths[1] = written;
    return TQ_SUCCESS;
}

}  // extern "C"
