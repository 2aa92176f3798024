#pragma once

#include <tq/tq_types.h>
#include <tq/tqcv.h>

#include "kova/export.h"

namespace kova {

// Name of an image format for log lines; "unknown tq_image_format" outside 0..15.
KOVA_API const char* tq_image_format_desc(tq_image_format_ext format);

// Name of an image data type for log lines; "unknown tq_image dtype" outside 0..4.
KOVA_API const char* tq_image_dtype_desc(tq_image_data_format_ext dtype);

// Image data type of a tensor element type; throws KovaTQImageError "not supported" when none fits.
KOVA_API tq_image_data_format_ext get_tq_image_data_format_kova(tq_data_type_e dtype);

// Tensor element type of an image data type; throws KovaTQImageError "not supported" when none fits.
KOVA_API tq_data_type_e get_tq_data_type_kova(tq_image_data_format_ext dtype);

// OpenCV depth (CV_8U ...) of a tensor element type; throws KovaTQImageError "not supported" when none fits.
KOVA_API int get_cv_depth(tq_data_type_e dtype);

}  // namespace kova
