/*
 * Converts floats to half and bfloat16 bit patterns and to saturating 32-bit integers. The float
 * conversions work on the raw IEEE bits, copied out with memcpy.
 */
#include "tensor/fill_pattern.h"

#include <cmath>
#include <cstring>

namespace kova::fill {

namespace {

uint32_t bits_of(float value) {
    uint32_t bits;
    // memcpy reinterprets the bits with defined behaviour, unlike a pointer cast.
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

uint16_t float_to_half_bits(float value) {
    const uint32_t bits = bits_of(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFFu);
    uint32_t mantissa = bits & 0x7FFFFFu;
    // The quiet bit 0x0200 is set, so a NaN whose payload bits are all dropped still stays a NaN.
    if (exponent == 0xFF && mantissa != 0) return static_cast<uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    // Rebias: 127 minus 15 is 112, so 1.0f (exponent 127) gives h = 15.
    int32_t h = exponent - 112;
    // Rounds on bit 12, the highest of the 13 dropped bits. A carry into bit 23 clears the
    // mantissa and raises the exponent by one.
    if (mantissa & 0x1000u) {
        mantissa += 0x1000u;
        if (mantissa & 0x800000u) {
            mantissa = 0;
            h = exponent - 111;
        }
    }
    if (h > 30) return static_cast<uint16_t>(sign | 0x7C00u);
    // Half subnormal: the implicit 1 is restored and shifted right by 1 - h. Below h = -10 every
    // bit shifts out, and a signed zero is returned.
    if (h <= 0) {
        if (h < -10) return static_cast<uint16_t>(sign);
        const uint32_t shifted = (mantissa + 0x800000u) >> (1 - h);
        return static_cast<uint16_t>(sign | (shifted >> 13));
    }
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(h) << 10) | (mantissa >> 13));
}

uint16_t float_to_bfloat16_bits(float value) {
    const uint32_t bits = bits_of(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t mantissa = bits & 0x7FFFFFu;
    // Infinity keeps its pattern, while NaN keeps its top 16 bits plus the quiet bit 0x0040.
    if (exponent == 0xFF) return static_cast<uint16_t>(mantissa != 0 ? (bits >> 16) | 0x0040u : sign | 0x7F80u);
    if (bits & 0x8000u) {
        mantissa += 0x8000u;
        if (mantissa & 0x800000u)
            return static_cast<uint16_t>(exponent + 1 > 254 ? sign | 0x7F80u : sign | ((exponent + 1) << 7));
        return static_cast<uint16_t>(sign | (exponent << 7) | (mantissa >> 16));
    }
    return static_cast<uint16_t>(bits >> 16);
}

int32_t truncate_to_int32(float value) {
    if (std::isnan(value)) return 0;
    // 2147483648.0f is 2^31, the first float above INT32_MAX, so the cast below only sees values
    // in range.
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t truncate_to_uint32(float value) {
    if (std::isnan(value) || value <= 0.0f) return 0;
    if (value >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

}  // namespace kova::fill
