/*
 * Frees a named pointer's tensor and clears the pointer.
 */
#include "kova/tensor_with_name.h"

namespace kova {

void ReleaseTensorPtr(TensorPTRWithName& p) {
    delete p.data;
    p.data = nullptr;
}

}  // namespace kova
