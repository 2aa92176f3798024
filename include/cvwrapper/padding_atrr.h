#pragma once

#include "kova/export.h"

namespace kova {

// Where a resized picture sits inside a larger destination, and the colour around it.
struct KOVA_API PaddingAtrr {
    // All seven fields zero.
    PaddingAtrr() = default;
    // Sets all seven fields in order.
    PaddingAtrr(unsigned int stx, unsigned int sty, unsigned int w, unsigned int h, unsigned char r,
                unsigned char g, unsigned char b);
    PaddingAtrr(const PaddingAtrr&) = default;
    PaddingAtrr& operator=(const PaddingAtrr&) = default;

    // Each setter stores one field; set_r, set_g and set_b keep the low 8 bits.
    void set_stx(unsigned int value);
    void set_sty(unsigned int value);
    void set_w(unsigned int value);
    void set_h(unsigned int value);
    void set_r(unsigned int value);
    void set_g(unsigned int value);
    void set_b(unsigned int value);

    unsigned int stx = 0;
    unsigned int sty = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
};

}  // namespace kova
