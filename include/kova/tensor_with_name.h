#pragma once

#include <string>

#include "kova/export.h"
#include "kova/tensor.h"

namespace kova {

// A tensor name with a tensor pointer (may be null); the record never frees the tensor.
struct KOVA_API TensorPTRWithName {
    std::string name;
    Tensor* data = nullptr;

    TensorPTRWithName() = default;
    TensorPTRWithName(std::string name_, Tensor* data_) : name(std::move(name_)), data(data_) {}
};

// Deletes the record's tensor and nulls its pointer; does nothing when the pointer is null.
KOVA_API void ReleaseTensorPtr(TensorPTRWithName& p);

}  // namespace kova
