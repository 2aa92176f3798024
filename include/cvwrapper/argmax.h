#pragma once

#include "kova/export.h"
#include "kova/tensor.h"

namespace kova {

// Index of the first largest (argmax) or smallest (argmin) element of the tensor's host data,
// flattened; float32, int8, uint8 and int32 only. A NaN never replaces a number; an empty tensor
// gives 0. Throws MemoryError without host data, NotSupport for other element types. Touches no
// Python object, so callers may release the interpreter lock.
KOVA_API int argmax(Tensor& tensor);
KOVA_API int argmin(Tensor& tensor);

}  // namespace kova
