#pragma once

#include <vector>

#include "kova/detection.h"
#include "kova/tensor.h"

namespace kova::detail {

// Reads the kernel's record count and that many records [_, class, score, cx, cy, w, h]
// back from the device; records of class -1 are skipped. Throws on a failed copy.
std::vector<DeteObjRect> read_kernel_records(Tensor& records, Tensor& count);

}  // namespace kova::detail
