/*
 * Places a picture scaled with its aspect kept inside the output frame and returns [stx, sty, w,
 * h].
 */
#include "decoder_multi/padding_calc.h"

namespace kova::detail {

std::vector<int> CalcPaddingAtrr(int in_width, int in_height, int out_width, int out_height, int align) {
    // Single precision on purpose: placements must match the device pipeline's own arithmetic.
    const float rw = static_cast<float>(out_width) / static_cast<float>(in_width);
    const float rh = static_cast<float>(out_height) / static_cast<float>(in_height);
    int w = out_width;
    int h = out_height;
    // The smaller ratio decides. For 1920x1080 into 640x640, rw 0.333 is below rh 0.593, so h
    // becomes 360, and when centred sty is 140.
    if (rw < rh) {
        h = static_cast<int>(static_cast<float>(in_height) * rw);
    } else {
        w = static_cast<int>(static_cast<float>(in_width) * rh);
    }
    int stx = 0;
    int sty = 0;
    if (align == 1) {
        stx = (out_width - w) / 2;
        sty = (out_height - h) / 2;
    }
    return {stx, sty, w, h};
}

}  // namespace kova::detail
