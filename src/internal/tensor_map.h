#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kova/tensor.h"

namespace kova {

// Deletes every tensor of the map and empties it.
inline void delete_tensors(std::map<std::string, Tensor*>& tensors) {
    for (auto& entry : tensors) delete entry.second;
    tensors.clear();
}

// Pointers to the tensors a map owns, by name.
inline std::map<std::string, Tensor*> pointers_of(const std::map<std::string, std::unique_ptr<Tensor>>& owned) {
    std::map<std::string, Tensor*> tensors;
    for (const auto& [name, tensor] : owned) tensors[name] = tensor.get();
    return tensors;
}

// The shape of every non-null tensor of the map, by name.
inline std::map<std::string, std::vector<int>> shapes_of(const std::map<std::string, Tensor*>& tensors) {
    std::map<std::string, std::vector<int>> shapes;
    for (const auto& [name, tensor] : tensors) {
        if (tensor != nullptr) shapes[name] = tensor->shape();
    }
    return shapes;
}

// One pushed set of tensors with its data index; an `owned` set deletes its tensors when
// dropped or overwritten. Move-only, so a queue can pass it along without double deletes.
template <typename Index>
struct PushedTensors {
    Index index{};
    std::map<std::string, Tensor*> tensors;
    bool owned = false;

    PushedTensors() = default;
    PushedTensors(Index i, std::map<std::string, Tensor*> t, bool o) : index(i), tensors(std::move(t)), owned(o) {}
    PushedTensors(PushedTensors&& other) noexcept
        : index(other.index), tensors(std::move(other.tensors)), owned(other.owned) {
        other.tensors.clear();
    }
    PushedTensors& operator=(PushedTensors&& other) noexcept {
        if (this != &other) {
            if (owned) delete_tensors(tensors);
            index = other.index;
            tensors = std::move(other.tensors);
            owned = other.owned;
            other.tensors.clear();
        }
        return *this;
    }
    ~PushedTensors() {
        if (owned) delete_tensors(tensors);
    }
};

}  // namespace kova
