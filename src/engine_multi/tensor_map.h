#pragma once

#include <map>
#include <string>

#include "kova/tensor.h"

namespace kova {

// Deletes every tensor of the map and empties it.
inline void delete_tensors(std::map<std::string, Tensor*>& tensors) {
    for (auto& entry : tensors) delete entry.second;
    tensors.clear();
}

}  // namespace kova
