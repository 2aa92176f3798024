#pragma once

#include <cstdint>
#include <vector>

#include "kova/detection.h"

namespace kova::detail {

// YOLOv8 output of one image, class-major [4 + classes, boxes].
void decode_yolov8_class_major(const float* data, int boxes, int class_count, bool multiclass, float threshold,
                               std::vector<DeteObjRect>& out);

// YOLOv8 output of one image, box-major [boxes, 4 + classes].
void decode_yolov8_box_major(const float* data, int boxes, int class_count, bool multiclass, float threshold,
                             std::vector<DeteObjRect>& out);

// One YOLOX output row's grid cell.
struct GridCell {
    float x;
    float y;
    float stride;
};

// Cells of the stride 8, 16 and 32 grids of a network input, row by row.
std::vector<GridCell> yolox_grid(int network_w, int network_h);
// Entries of that table, counted without building it.
std::int64_t yolox_grid_size(int network_w, int network_h);

// YOLOX output of one image [rows, 5 + classes]; rows must not exceed the grid.
void decode_yolox(const float* data, int rows, int class_count, const std::vector<GridCell>& grid, float threshold,
                  std::vector<DeteObjRect>& out);

}  // namespace kova::detail
