/*
 * Holds four unsigned fields and three byte fields, set together by the constructor or one at a
 * time by the setters.
 */
#include "cvwrapper/padding_atrr.h"

namespace kova {

PaddingAtrr::PaddingAtrr(unsigned int stx_, unsigned int sty_, unsigned int w_, unsigned int h_, unsigned char r_,
                         unsigned char g_, unsigned char b_)
    : stx(stx_), sty(sty_), w(w_), h(h_), r(r_), g(g_), b(b_) {}

void PaddingAtrr::set_stx(unsigned int value) { stx = value; }
void PaddingAtrr::set_sty(unsigned int value) { sty = value; }
void PaddingAtrr::set_w(unsigned int value) { w = value; }
void PaddingAtrr::set_h(unsigned int value) { h = value; }
// The color setters keep only the low 8 bits, so 300 becomes 44 rather than being rejected.
void PaddingAtrr::set_r(unsigned int value) { r = static_cast<unsigned char>(value & 0xFFu); }
void PaddingAtrr::set_g(unsigned int value) { g = static_cast<unsigned char>(value & 0xFFu); }
void PaddingAtrr::set_b(unsigned int value) { b = static_cast<unsigned char>(value & 0xFFu); }

}  // namespace kova
