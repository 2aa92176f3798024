#pragma once

// Shared steps of the image operations' entry points.

#include <opencv2/core.hpp>

#include <vector>

#include "paint.h"
#include "scale_convert.h"
#include "surface.h"

namespace tqcv_emu {

inline cv::Rect to_rect(const tqcv_rect& r) { return {r.start_x, r.start_y, r.crop_w, r.crop_h}; }

inline bool point_inside(const tq_image& image, const tqcv_point& p) {
    return p.x >= 0 && p.y >= 0 && p.x < image.width && p.y < image.height;
}

// Surfaces of an input with memory and of an output, which gets memory first when it has none.
tq_status_t surfaces(tq_handle_t handle, const tq_image& input, const tq_image& output, Surface* in, Surface* out);

// The surface of an image drawn on in place.
tq_status_t surface(tq_handle_t handle, const tq_image& image, Surface* s);

// The paint planes of an image drawn on in place with an RGB colour; TQ_ERR_NOT_SUPPORTED when
// it cannot be painted.
tq_status_t planes_of(tq_handle_t handle, const tq_image& image, uchar r, uchar g, uchar b,
                      std::vector<PaintPlane>* planes);

}  // namespace tqcv_emu
